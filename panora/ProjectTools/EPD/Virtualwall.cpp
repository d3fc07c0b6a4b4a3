/*
 * Describes a grid of virtual panels as text, hands such texts over in short-lived files and puts
 * the panels' PNG files together into one picture. A wall comes either from a COLSxROWS text,
 * which is parsed and written out as wall file and layout, or from a user's wall file, whose
 * picture paths are rewritten. The wall file and the layout have to number the panels alike. The
 * map readUserWallFile fills is keyed by the panel index word that assembleWallPicture looks up
 * later.
 */
#include "panora/ProjectTools/EPD/Virtualwall.h"

#include "panora/ProjectTools/EPD/Vellinbinding.h"

#include "common/Vclinifile.h"

#include <unistd.h>

#include <QImage>
#include <QPainter>
#include <QTransform>

#include <cstring>
#include <fstream>
#include <sstream>

namespace panora {

namespace {

// Runs `use` on a temporary file holding `text`, removed afterwards.
template <typename Use> bool WithFile(const std::string& text, const char* suffix, Use use) {
    // mkstemps replaces the six X before the suffix, so it needs the suffix length, and it writes
    // the final name back into the string.
    std::string name = std::string("/tmp/panora-wall-XXXXXX") + suffix;
    const int fd = mkstemps(name.data(), static_cast<int>(strlen(suffix)));
    if (fd < 0)
        return false;
    // A short write counts as a failure, so `use` does not run on half a text; the file is removed
    // either way.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    const bool used = written && use(name);
    unlink(name.c_str());
    return used;
}

} // namespace

bool attachVirtualWall(const std::string& text, std::string& error) {
    if (!VellinAttachVirtualPanels) {
        error = "the library cannot attach virtual panels";
        return false;
    }
    // A result above zero counts as success; a temporary file that cannot be written ends in the
    // same message.
    if (!WithFile(text, ".ini", [](const std::string& file) { return VellinAttachVirtualPanels(file.c_str()) > 0; })) {
        error = "the virtual panels could not be attached";
        return false;
    }
    return true;
}

// Success is judged by the panel infos the wall holds after the load, as no result of
// LoadPanelLayout is looked at.
bool loadVirtualWallLayout(TPanora& wall, const VirtualWall& virtualWall) {
    return WithFile(virtualWallLayout(virtualWall), ".pis", [&wall](const std::string& file) {
        wall.LoadPanelLayout(file);
        return !wall.Layout().PanelInfos().empty();
    });
}

// Works on a copy, so `wall` is unchanged on failure. For "4x2@1872x1404" the first scan ends at n
// = 3 and the second reads m = 10 more, together the 13 characters of the text; trailing
// characters break that sum and are refused. Without "@" the default size stays.
bool parseVirtualWall(const std::string& text, VirtualWall& wall) {
    VirtualWall w;
    char x1 = 0, x2 = 0, at = 0;
    int n = 0;
    if (sscanf(text.c_str(), "%d%c%d%n", &w.columns, &x1, &w.rows, &n) != 3 || x1 != 'x')
        return false;
    if (static_cast<size_t>(n) != text.size()) {
        int m = 0;
        if (sscanf(text.c_str() + n, "%c%d%c%d%n", &at, &w.width, &x2, &w.height, &m) != 4 || at != '@' || x2 != 'x' ||
            static_cast<size_t>(n + m) != text.size())
            return false;
    }
    // Panel IDs run from 0 to 63; a panel side from 1 to 32768.
    if (w.columns < 1 || w.rows < 1 || w.columns > 64 || w.rows > 64 || w.columns * w.rows > 64 || w.width < 1 ||
        w.width > 32768 || w.height < 1 || w.height > 32768)
        return false;
    wall = w;
    return true;
}

// `pngFolder` is put straight before the file name, so it has to end in a slash.
std::string virtualWallFile(const VirtualWall& wall, const std::string& pngFolder) {
    std::ostringstream out;
    out << "; a virtual wall: read once by the library, then removed\n";
    out << "[Wall]\nPanels=" << wall.columns * wall.rows << "\n";
    std::string greys;
    for (uint8_t level : wall.greyLevels)
        greys += (greys.empty() ? "" : ",") + std::to_string(level);
    for (int i = 0; i < wall.columns * wall.rows; ++i) {
        out << "\n[Panel" << i << "]\nTransport=usb\nWidth=" << wall.width << "\nHeight=" << wall.height
            << "\nPanelIndex=" << i << "\nPng=" << pngFolder << "panel" << i << ".png\n";
        if (!greys.empty())
            out << "GreyLevels=" << greys << "\n";
    }
    return out.str();
}

// Row and column come from the ID: with 3 columns of 1872 x 1404, panel 4 gets Left (4 % 3) * 1872
// = 1872 and Top (4 / 3) * 1404 = 1404.
std::string virtualWallLayout(const VirtualWall& wall) {
    const int n = wall.columns * wall.rows;
    std::ostringstream out;
    out << "[SYSTEM]\nPanel No=" << n << "\nGroup No=1\n";
    for (int i = 0; i < n; ++i) {
        char section[24];
        snprintf(section, sizeof(section), "PANEL_%04d", i);
        out << "\n[" << section << "]\nPanel ID=" << i << "\nLeft=" << (i % wall.columns) * wall.width
            << "\nTop=" << (i / wall.columns) * wall.height << "\n";
    }
    out << "\n[GROUP_00]\nPanel No=" << n << "\n";
    for (int i = 0; i < n; ++i) {
        char key[24];
        snprintf(key, sizeof(key), "Panel_%04d", i);
        out << key << "=" << i << "\n";
    }
    return out.str();
}

namespace {

std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r");
    const size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// The result keeps its trailing slash, so a name can be appended; when getcwd fails the folder
// comes back as it was.
std::string absoluteFolder(const std::string& folder) {
    if (!folder.empty() && folder[0] == '/')
        return folder;
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd)))
        return folder;
    return std::string(cwd) + "/" + (folder == "./" ? std::string() : folder);
}

} // namespace

// Reads the file twice: line by line to rewrite the text, then as an INI file to fill the map.
// Both passes cut comments and prepend the base folder in the same way, so the map names the files
// the text names. Entries already in `pictures` stay.
bool readUserWallFile(const std::string& path, std::string& text, std::map<uint32_t, std::string>& pictures,
                      std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot read the wall file";
        return false;
    }
    const std::string base = absoluteFolder(folderOf(path));
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && strcasecmp(trim(line.substr(0, eq)).c_str(), "png") == 0) {
            std::string value = line.substr(eq + 1);
            // A comment starts at a space followed by a semicolon, so a semicolon within a file
            // name survives.
            const size_t comment = value.find(" ;");
            const std::string rest = comment == std::string::npos ? std::string() : value.substr(comment);
            value = trim(comment == std::string::npos ? value : value.substr(0, comment));
            if (!value.empty() && value[0] != '/')
                value = base + value;
            line = "Png=" + value + rest;
        }
        out << line << "\n";
    }
    text = out.str();

    TIniFile ini(path);
    const int panels = ini.ReadInteger("Wall", "Panels", 0);
    for (int i = 0; i < panels && i < 64; ++i) {
        const std::string section = "Panel" + std::to_string(i);
        std::string png = trim(ini.ReadString(section, "Png", ""));
        const size_t comment = png.find(" ;");
        if (comment != std::string::npos)
            png = trim(png.substr(0, comment));
        if (png.empty())
            continue;
        if (png[0] != '/')
            png = base + png;
        // Without PanelIndex the word holds OffsetY in the high 16 bits and OffsetX in the low
        // ones: 1404 and 1872 give 0x057C0750. The mask keeps the sign bits of a negative OffsetX
        // out of the high half.
        uint32_t word = 0;
        if (ini.ValueExists(section, "PanelIndex"))
            word = static_cast<uint32_t>(ini.ReadInteger(section, "PanelIndex", 0));
        else
            word = (static_cast<uint32_t>(ini.ReadInteger(section, "OffsetY", 0)) << 16) |
                   (static_cast<uint32_t>(ini.ReadInteger(section, "OffsetX", 0)) & 0xFFFF);
        pictures[word] = png;
    }
    return true;
}

// Stops at the first panel without an entry or a readable picture, before anything is written.
// Places no panel covers stay white.
bool assembleWallPicture(TPanora& wall, const std::map<uint32_t, std::string>& pictures, const std::string& path,
                         std::string& error) {
    const _TEPD_RECT& screen = wall.ScreenArea();
    QImage picture(screen.right - screen.left, screen.bottom - screen.top, QImage::Format_Grayscale8);
    if (picture.isNull()) {
        error = "the wall has no area";
        return false;
    }
    picture.fill(Qt::white);
    QPainter painter(&picture);
    for (int i = 0; i < wall.GetEPDNodeCount(); ++i) {
        TEPDNodeData* node = wall.APIGetEPDNodeData(i);
        auto found = pictures.find(node->GetSystemInfoData()->u32MultiPanelIndex);
        if (found == pictures.end()) {
            error = "no picture is known for the panel " + node->DriveName();
            return false;
        }
        QImage panel(QString::fromStdString(found->second));
        if (panel.isNull()) {
            error = found->second + ": the panel wrote no picture";
            return false;
        }
        // The panel shows its part turned over as it is mounted: turned back here,
        // the flips first as the node made them last.
        const bool h = TEPDNodeData::EPDNodeFlagIsMatch(node->NodeFlag(), CCF_FLIP_H);
        const bool v = TEPDNodeData::EPDNodeFlagIsMatch(node->NodeFlag(), CCF_FLIP_V);
        if (h || v)
            panel = panel.mirrored(h, v);
        // A panel hung turned shows its picture turned the same way (Qt turns clockwise, rows top-down).
        if (node->RotateAngle() != 0)
            panel = panel.transformed(QTransform().rotate(node->RotateAngle()));
        // Work areas count from the screen area's origin, the picture from 0: with screen.left at
        // 100, a panel at 1972 is drawn at 1872.
        painter.drawImage(QPoint(node->WorkArea().left - screen.left, node->WorkArea().top - screen.top), panel);
    }
    painter.end();
    if (!picture.save(QString::fromStdString(path), "PNG")) {
        error = path + ": cannot write the wall picture";
        return false;
    }
    return true;
}

} // namespace panora
