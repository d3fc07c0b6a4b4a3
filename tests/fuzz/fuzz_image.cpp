// Any file opened as a picture: the format probe, the size guard in front
// of the decoders, the decoders, and what the programs do next with a
// picture (fit, grey, conversion to a panel's bytes).
#include "tests/fuzz/FuzzFile.h"
#include "vellin/api/Vellinapis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = FuzzFile(data, size, "picture");
    IMGHANDLE image = IMGAPICreateImage();
    if (IMGAPIOpenImage(image, path.c_str()) && IMGAPIGetWidth(image) != 0 && IMGAPIGetWidth(image) != 0xFFFFFFFF) {
        IMGAPIScale(image, 48, 32);
        IMGAPIGray(image);
    }
    IMGAPIReleaseImage(image);
    image = IMGAPICreateImage();
    IMGAPIOpenImageFor(image, path.c_str(), 16, 16, 1);
    IMGAPIReleaseImage(image);
    return 0;
}
