// The panel: display-area updates render the image buffer into the visible
// picture; the colour transform renders the colour buffer.
#include "sim/Controller.h"

#include "sim/Png.h"

#include "common/Greylevels.h"

#include <algorithm>

namespace sim {

bool VirtualController::render(const UpdateRecord& update) {
    const int panelW = config_.width, panelH = config_.height;
    if (update.x < 0 || update.y < 0 || update.width <= 0 || update.height <= 0 ||
        int64_t(update.x) + update.width > panelW || int64_t(update.y) + update.height > panelH)
        return false;
    // The pitch register gives the row stride: pixels (bytes) normally, and
    // 32-pixel units when one bit per pixel is on.
    uint32_t pitch = regLocked(kRegPitchValue);
    uint64_t stride;
    if (update.oneBit)
        stride = uint64_t(pitch ? pitch : (uint32_t(panelW) + 31) / 32) * 4;
    else
        stride = pitch ? pitch : uint32_t(panelW);
    const uint64_t lastRow = uint64_t(update.address) + uint64_t(update.y + update.height - 1) * stride;
    const uint64_t lastByte =
        update.oneBit ? lastRow + (update.x + update.width - 1) / 8 : lastRow + update.x + update.width - 1;
    const uint64_t firstByte =
        uint64_t(update.address) + uint64_t(update.y) * stride + (update.oneBit ? update.x / 8 : update.x);
    if (lastByte > 0xFFFFFFFFu ||
        !memoryRange(static_cast<uint32_t>(firstByte), static_cast<uint32_t>(lastByte - firstByte + 1)))
        return false;

    const bool keepColour = colourPending_;
    colourPending_ = false;
    for (int y = update.y; y < update.y + update.height; ++y) {
        const uint8_t* row = mem(static_cast<uint32_t>(update.address + uint64_t(y) * stride));
        uint8_t* out = pictureData().data() + size_t(y) * panelW;
        if (!update.oneBit && !(colourShown_ && !keepColour)) {
            std::copy(row + update.x, row + update.x + update.width, out + update.x);
            continue;
        }
        for (int x = update.x; x < update.x + update.width; ++x) {
            // One bit per pixel: bit 0 is the leftmost pixel, a set bit is white.
            out[x] = update.oneBit ? ((row[x / 8] >> (x % 8)) & 1 ? 0xFF : 0x00) : row[x];
            if (colourShown_ && !keepColour) {
                uint8_t* rgb = colourPicture_.data() + (size_t(y) * panelW + x) * 3;
                rgb[0] = rgb[1] = rgb[2] = out[x];
            }
        }
    }
    // The history is for tests and tools; a controller running for days keeps its latest part.
    if (updates_.size() >= kUpdateHistory)
        updates_.erase(updates_.begin(), updates_.begin() + kUpdateHistory / 2);
    updates_.push_back(update);
    ++counters_.updates;
    busyPolls_ = std::max(busyPolls_, config_.busyPollsPerUpdate);
    if (config_.pngAfterEveryUpdate)
        savePngLocked(config_.pngPath);
    return true;
}

bool VirtualController::colourTransform(int x, int y, int w, int h) {
    const int panelW = config_.width, panelH = config_.height;
    if (w <= 0 || h <= 0 || x + w > panelW || y + h > panelH)
        return false;
    const uint64_t bytes = uint64_t(w) * h * 2;
    if (bytes > config_.colourBufferSize || !memoryRange(colourBase_, static_cast<uint32_t>(bytes)))
        return false;
    if (!colourShown_) {
        // The colour picture starts as what the panel shows in grey.
        colourPicture_.resize(pictureData().size() * 3);
        for (size_t i = 0; i < picture_.size(); ++i)
            colourPicture_[3 * i] = colourPicture_[3 * i + 1] = colourPicture_[3 * i + 2] = picture_[i];
        colourShown_ = true;
    }
    // RGB565, high byte first, rows of the rectangle one after the other.
    const uint8_t* src = mem(colourBase_);
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c, src += 2) {
            const uint16_t v = static_cast<uint16_t>((src[0] << 8) | src[1]);
            uint8_t* rgb = colourPicture_.data() + (size_t(y + r) * panelW + x + c) * 3;
            const uint8_t red = (v >> 11) & 0x1F, green = (v >> 5) & 0x3F, blue = v & 0x1F;
            rgb[0] = static_cast<uint8_t>((red << 3) | (red >> 2));
            rgb[1] = static_cast<uint8_t>((green << 2) | (green >> 4));
            rgb[2] = static_cast<uint8_t>((blue << 3) | (blue >> 2));
        }
    }
    colourPending_ = true;
    return true;
}

bool VirtualController::savePngLocked(const std::string& path) const {
    if (colourShown_)
        return writePng(path, config_.width, config_.height, 3, colourPicture_.data());
    if (config_.greyLevels.empty())
        return writePng(path, config_.width, config_.height, 1, pictureData().data());
    // What such glass shows; the picture itself keeps the bytes the panel got.
    std::vector<uint8_t> shown(pictureData().size());
    std::transform(pictureData().begin(), pictureData().end(), shown.begin(),
                   [&](uint8_t byte) { return GreyLevelShown(config_.greyLevels, byte); });
    return writePng(path, config_.width, config_.height, 1, shown.data());
}

} // namespace sim
