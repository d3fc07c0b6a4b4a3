// Virtual walls for the front ends: wall files handed to the library to
// attach, and the picture of the whole wall assembled from the pictures the
// virtual panels write.
#pragma once

#include "panora/ProjectTools/EPD/Panora.h"

#include <map>
#include <string>
#include <vector>

namespace panora {

struct VirtualWall {
    int columns = 0, rows = 0, width = 1872, height = 1404;
    // The greys every panel's glass shows for codes 0, 17, ..., 255; empty: ideal.
    std::vector<uint8_t> greyLevels;
};
// "COLSxROWS" or "COLSxROWS@WxH"; false for anything else.
bool parseVirtualWall(const std::string& text, VirtualWall& wall);
// The wall file of such a wall: USB panels with IDs in row order, each
// writing <pngFolder>/panel<ID>.png after every update.
std::string virtualWallFile(const VirtualWall& wall, const std::string& pngFolder);
// The layout that places such a wall's panels in their rows, one group.
std::string virtualWallLayout(const VirtualWall& wall);

// Attaches the panels of a wall file's text through the library; false with
// the reason. The file is one of our own, gone again at once.
bool attachVirtualWall(const std::string& text, std::string& error);
// Lays such a wall's panels out in their rows.
bool loadVirtualWallLayout(TPanora& wall, const VirtualWall& virtualWall);

// A user's wall file made fit for the program folder: relative picture paths
// made absolute against the file's own folder. Also gives, per multi-panel
// index word, the picture the panel writes.
bool readUserWallFile(const std::string& path, std::string& text, std::map<uint32_t, std::string>& pictures,
                      std::string& error);

// What a person in front of the wall sees: each panel's picture at its place
// on the screen area, the layout's flips undone. False when a picture is
// missing or the file cannot be written; `error` says which.
bool assembleWallPicture(TPanora& wall, const std::map<uint32_t, std::string>& pictures, const std::string& path,
                         std::string& error);

} // namespace panora
