// How a picture is made to look on the wall (the fit, the dither of the
// whole wall, the tone), by the names every front end takes.
#pragma once

#include "panora/ProjectTools/EPD/Panora.h"

#include <optional>
#include <string>

namespace panora {

// A look asked for with one picture; what is unset keeps the wall's setting.
struct TPictureLook {
    std::optional<TProcessMode> eFit;
    std::optional<int32_t> i32WallDither; // IDA_*
    std::optional<int> iPanelDither;      // the panels' dither mode (one bit or grey)
    std::optional<bool> bSerpentine, bAutoLevels;
    std::optional<double> dbGamma, dbBrightness, dbContrast, dbSharpen;
    std::optional<int32_t> i32Rotate; // 0, 90, 180 or 270; -1: a quarter when its shape is not the wall's
    bool Empty() const {
        return !eFit && !i32WallDither && !iPanelDither && !bSerpentine && !bAutoLevels && !dbGamma && !dbBrightness &&
               !dbContrast && !dbSharpen && !i32Rotate;
    }
};

// "contain", "cover", "scale", "centre"/"center", "left-top"; -1 when unknown.
int ParseFitName(const std::string& name);
// A dither of our own for the whole wall: "floyd-steinberg", "atkinson",
// "burkes", "stucki", "sierra-lite", "blue-noise", "bayer4|8|16",
// "quantise", each optionally with ":1bit" or ":16". `panelDither` becomes
// the panels' dither mode the suffix asks for (-1: by the update mode).
bool ParseOwnDither(const std::string& text, int& algorithm, int& panelDither);
// Checks a value of a look's field by its name ("fit", "dither", "gamma",
// "brightness", "contrast", "sharpen", "serpentine", "auto-levels", "rotate"); an
// error text for the user when it does not fit, else empty.
std::string SetLookField(TPictureLook& look, const std::string& name, const std::string& value);

// Applies what a look sets to the wall's settings (a dither of our own also
// chooses the panels' dither mode).
void ApplyLook(TPanora& wall, const TPictureLook& look);

// Applies a look to the wall for as long as it lives, then puts back what was.
class TLookHold {
public:
    TLookHold(TPanora& wall, const TPictureLook& look);
    ~TLookHold();
    TLookHold(const TLookHold&) = delete;
    TLookHold& operator=(const TLookHold&) = delete;

private:
    TPanora& fWall;
    TPanoraSettings fstSaved;
    int fiSavedOverride;
};

} // namespace panora
