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
    // Who the browser runs as when the program is root (never root itself):
    // empty, panora-browser where that user exists, else nobody.
    std::string stBrowserUser;
    std::string stWaitFor; // a CSS selector the page must show before it is drawn
    std::string stCss;     // a user stylesheet laid over the page (a file)
    // The wall dither (IDA_*) a page is shown with, instead of the wall's own
    // (-1): the nearest level keeps text crisp and a small change small.
    int32_t i32WallDither = -1;
};

// A URL (http, https, file) or the name of an HTML file.
bool IsPageAddress(const std::string& text);
// Whether a URL from outside starts with one of the prefixes the operator allowed.
bool PageAllowed(const std::string& url, const std::vector<std::string>& prefixes);
// Renders the page into a PNG in the state folder's Browser/; the caller
// removes it. False with the reason (no browser, a time-out, no picture);
// `timedOut`, when given, says whether the page ran past its time-out. One
// render at a time: a second waits for the first.
bool RenderPage(const TPageRequest& request, std::string& png, std::string& error, bool* timedOut = nullptr);
// Ends the page being drawn now and refuses every later one: for a program that is stopping.
void CancelPageRenders();
// Draws the page at the size of the wall's screen area and sends it as
// SendDescriptor sends a picture from outside; false with the reason.
// `browserMs` gets the browser's share of the time, `timedOut` as RenderPage.
bool SendPage(TPanora& wall, TPageRequest request, bool sameImage, bool colour, bool rawFile, uint32_t mode,
              std::string& error, double* browserMs = nullptr, bool* timedOut = nullptr);

} // namespace panora
