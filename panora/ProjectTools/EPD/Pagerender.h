// Pages on the wall: a web page (http, https, file) or an HTML file, drawn by
// headless Chromium into a PNG at the size of the wall's screen area.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace panora {

class TPanora;

struct TPageRequest {
    std::string stAddress;       // a URL, or the path of an .html file
    int iWidth = 0, iHeight = 0; // device pixels: the screen area
    double dbScale = 1;          // device pixels per CSS pixel
    int iWaitMs = 500;           // the page's own time after it loaded (scripts, fonts)
    int iTimeoutMs = 30000;      // the browser is ended after this
    std::string stBrowser;       // empty: "chromium" on PATH
    std::string stWaitFor;       // a CSS selector the page must show before it is drawn
    std::string stCss;           // a user stylesheet laid over the page (a file)
    // The wall dither (IDA_*) a page is shown with, instead of the wall's own
    // (-1): the nearest level keeps text crisp and a small change small.
    int32_t i32WallDither = -1;
};

// A URL (http, https, file) or the name of an HTML file.
bool IsPageAddress(const std::string& text);
// Whether a URL from outside starts with one of the prefixes the operator allowed.
bool PageAllowed(const std::string& url, const std::vector<std::string>& prefixes);
// Renders the page into a PNG in the browser's work folder; the caller removes
// it. False with the reason (no browser, a time-out, no picture).
bool RenderPage(const TPageRequest& request, std::string& png, std::string& error, bool* timedOut = nullptr);
// Ends the page being drawn now (its browser, every process of it); its render fails at once.
void CancelPageRenders();
// Draws the page at the size of the wall's screen area and sends it as
// SendFile sends a picture; false with the reason. `browserMs` gets the
// browser's share of the time.
bool SendPage(TPanora& wall, TPageRequest request, bool sameImage, bool colour, bool rawFile, uint32_t mode,
              std::string& error, double* browserMs = nullptr, bool* timedOut = nullptr);

} // namespace panora
