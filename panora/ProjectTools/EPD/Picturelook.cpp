/*
 * Turns names and text values into a set of optional look settings and lays those that are set
 * over the wall's own. SetLookField checks one value, using ParseFitName and ParseOwnDither for
 * the named ones, and stores it in a TPictureLook; ApplyLook then copies the set fields into the
 * wall's settings, where they stay. TLookHold does the same for a limited time: it saves the
 * settings and the dither override first and writes both back when it is destroyed.
 */
#include "panora/ProjectTools/EPD/Picturelook.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace panora {

// Names must match exactly, case included. The mode is returned as an int to leave room for -1,
// which SetLookField recognises by its sign.
int ParseFitName(const std::string& name) {
    static const struct {
        const char* name;
        TProcessMode mode;
    } kFits[] = {{"contain", pmContain}, {"cover", pmCover},   {"scale", pmAutoScale},
                 {"centre", pmCenter},   {"center", pmCenter}, {"left-top", pmKeepLeftTop}};
    for (const auto& f : kFits)
        if (name == f.name)
            return f.mode;
    return -1;
}

// Both outputs are written only on success. "atkinson:1bit" gives IDA_ATKINSON with
// DM_BW_FLOYD_STEINBERG; "atkinson" and "atkinson:" both give -1 for the panels.
bool ParseOwnDither(const std::string& text, int& algorithm, int& panelDither) {
    static const struct {
        const char* name;
        int algorithm;
    } kOwn[] = {{"floyd-steinberg", IDA_FLOYD_STEINBERG},
                {"atkinson", IDA_ATKINSON},
                {"burkes", IDA_BURKES},
                {"stucki", IDA_STUCKI},
                {"sierra-lite", IDA_SIERRA_LITE},
                {"bayer4", IDA_BAYER4},
                {"bayer8", IDA_BAYER8},
                {"bayer16", IDA_BAYER16},
                {"blue-noise", IDA_BLUE_NOISE},
                {"quantise", IDA_QUANTISE},
                {"quantize", IDA_QUANTISE}};
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon), suffix = colon == std::string::npos ? "" : text.substr(colon + 1);
    for (const auto& own : kOwn)
        if (name == own.name) {
            if (suffix.empty())
                panelDither = -1;
            else if (suffix == "1bit")
                panelDither = DM_BW_FLOYD_STEINBERG;
            else if (suffix == "16")
                panelDither = DM_GRAY_256;
            else
                return false;
            algorithm = own.algorithm;
            return true;
        }
    return false;
}

// A value that is refused leaves the look as it was, since each branch checks before it stores.
std::string SetLookField(TPictureLook& look, const std::string& name, const std::string& value) {
    if (name == "fit") {
        const int fit = ParseFitName(value);
        if (fit < 0)
            return "fit takes contain, cover, scale, centre or left-top";
        look.eFit = static_cast<TProcessMode>(fit);
        return "";
    }
    if (name == "dither") {
        // Parsed into locals, then stored as a pair. A stored -1 is a set value, not an unset
        // field.
        int algorithm = 0, panel = -1;
        if (!ParseOwnDither(value, algorithm, panel))
            return "dither takes floyd-steinberg, atkinson, burkes, stucki, sierra-lite, blue-noise, bayer4, "
                   "bayer8, bayer16 or quantise, with :1bit or :16";
        look.i32WallDither = algorithm;
        look.iPanelDither = panel;
        return "";
    }
    if (name == "rotate") {
        if (value != "0" && value != "90" && value != "180" && value != "270" && value != "auto")
            return "rotate takes 0, 90, 180, 270 or auto";
        // The exact list above has already been checked, so atoi only meets digits. A stored 0
        // also differs from unset: it switches both turns off in ApplyLook.
        look.i32Rotate = value == "auto" ? -1 : std::atoi(value.c_str());
        return "";
    }
    if (name == "serpentine" || name == "auto-levels") {
        if (value != "true" && value != "false" && value != "1" && value != "0")
            return name + " takes true or false";
        (name == "serpentine" ? look.bSerpentine : look.bAutoLevels) = value == "true" || value == "1";
        return "";
    }
    // The bounds are inclusive, and the member pointer lets one loop check and store all four
    // numbers.
    const struct {
        const char* name;
        double low, high;
        std::optional<double> TPictureLook::*field;
    } kNumbers[] = {{"gamma", 0.1, 10, &TPictureLook::dbGamma},
                    {"brightness", -100, 100, &TPictureLook::dbBrightness},
                    {"contrast", -100, 100, &TPictureLook::dbContrast},
                    {"sharpen", 0, 5, &TPictureLook::dbSharpen}};
    for (const auto& n : kNumbers)
        if (name == n.name) {
            char* end = nullptr;
            errno = 0;
            const double number = strtod(value.c_str(), &end);
            // An empty text needs its own test, as strtod would stop at once on the terminator and
            // give 0. `*end` refuses a tail as in "2x", errno a number out of double's range, and
            // the negated comparison also refuses NaN, for which both tests are false.
            if (value.empty() || *end || errno || !(number >= n.low && number <= n.high)) {
                char range[64];
                snprintf(range, sizeof(range), " takes a number from %g to %g", n.low, n.high);
                return name + range;
            }
            look.*n.field = number;
            return "";
        }
    return "unknown field \"" + name + "\"";
}

void ApplyLook(TPanora& wall, const TPictureLook& look) {
    TPanoraSettings& s = wall.Settings();
    if (look.eFit)
        s.eProcessMode = *look.eFit;
    // The panels' dither is read only in this branch, so it takes effect only together with a wall
    // dither; without one of its own, -1 is passed.
    if (look.i32WallDither) {
        s.i32WallDither = *look.i32WallDither;
        // Our own dither replaces a per-panel one asked for at start.
        s.bOutputProcessed = false;
        wall.SetDitherOverride(look.iPanelDither.value_or(-1));
    }
    if (look.bSerpentine)
        s.bSerpentine = *look.bSerpentine;
    if (look.bAutoLevels)
        s.stTone.bAutoLevels = *look.bAutoLevels;
    if (look.dbGamma)
        s.stTone.dbGamma = *look.dbGamma;
    if (look.dbBrightness)
        s.stTone.dbBrightness = *look.dbBrightness;
    if (look.dbContrast)
        s.stTone.dbContrast = *look.dbContrast;
    if (look.dbSharpen)
        s.stTone.dbSharpen = *look.dbSharpen;
    // With 90 the source turn goes off and the output turns by 90. With -1 the output turn goes
    // off and the source may turn by 90. With 0 both go off and the stored angles stay.
    if (look.i32Rotate) {
        // As --rotate: a turn of the output, or of the source when its shape is not the wall's.
        const int32_t r = *look.i32Rotate;
        s.bAutoRotateSource = r < 0;
        s.i32SourceAngle = r < 0 ? 90 : s.i32SourceAngle;
        s.bAutoRotateOutput = r > 0;
        s.i32OutputAngle = r > 0 ? r : s.i32OutputAngle;
    }
}

// The initialisers take the copies before the body applies the look. The wall is held by reference
// and must outlive this object.
TLookHold::TLookHold(TPanora& wall, const TPictureLook& look)
    : fWall(wall), fstSaved(wall.Settings()), fiSavedOverride(wall.DitherOverride()) {
    ApplyLook(wall, look);
}

// All settings are put back, not just those the look set, so other changes made meanwhile are lost
// too. Nested holds must end in reverse order.
TLookHold::~TLookHold() {
    fWall.Settings() = fstSaved;
    fWall.SetDitherOverride(fiSavedOverride);
}

} // namespace panora
