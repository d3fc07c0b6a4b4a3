// The wall's jobs and its slide show, written once for every front end:
// panora-cli play and serve, the window's actions, its slide show and its
// remote control all run them. The service is not bound to a thread; its
// caller decides where it runs and calls it from that thread only.
#pragma once

#include "panora/ProjectTools/EPD/Openfile.h"
#include "panora/ProjectTools/EPD/Pagerender.h"
#include "panora/ProjectTools/EPD/Panora.h"
#include "panora/ProjectTools/EPD/Picturelook.h"
#include "panora/ProjectTools/EPD/Provenance.h"
#include "panora/ProjectTools/EPD/Slideshow.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>

namespace panora {

// One job for the wall.
struct TWallJob {
    enum Kind {
        Show,
        Next,
        Previous,
        Pause,
        Resume,
        Blank,
        Refresh,
        Identify,
        WallPicture,
        ShowFile,
        Interval,  // the slide show's interval becomes `seconds`
        Goto,      // the play list's entry `index` is shown, and the show goes on from it
        SetList,   // the play list becomes its entries in `order`, then `add`; saved
        Schedule,  // the show's hours and days become `between` and `days`
        AddToList, // `picture` (an upload named `name`) is kept and added to the play list
        Thumbnail, // a small JPEG of entry `index` into `file`
        Reload     // the play list `file` is read again (SIGHUP), and the show plays it
    } kind = Show;
    // Show: a picture from outside (an upload's unnamed file, or one opened
    // beneath an allowed folder), and the name the status gives it.
    std::shared_ptr<const OpenFile> picture;
    std::string name;
    // ShowFile: the operator's own picture file or page; WallPicture: where the PNG goes; Reload: the list.
    std::string file;
    // Show: a page from outside (its URL allowed already) instead of a picture.
    std::string url;
    // The panels are loaded first and updated at this time (unset: at once).
    std::optional<std::chrono::system_clock::time_point> updateAt;
    TPictureLook look;              // Show and ShowFile: the look asked for with the picture
    double seconds = 0;             // Interval
    size_t index = 0;               // Goto, Thumbnail
    std::vector<size_t> order;      // SetList: the entries kept, by their place now
    std::vector<TOutsideEntry> add; // SetList: entries added (their paths or URLs checked already)
    std::string between, days;      // Schedule
};
const char* JobName(TWallJob::Kind kind);

// An HTTP status (200, or why not) and the reason for the client.
using TJobAnswer = std::pair<int, std::string>;

// How pictures go to the panels, as the front end's settings say now.
struct TSendStyle {
    bool bSameImage = false, bColour = false, bRaw = false;
    uint32_t u32Mode = kDefaultMode;       // pictures and identification
    uint32_t u32BlankDither = DM_GRAY_256; // a blank page
    uint32_t u32BlankMode = kDefaultMode;  // kDefaultMode: the controllers' clear mode
    bool bJustUpdate = false;              // refresh: the update command alone
};

// How the slide show walks its play list.
struct TPlayRules {
    double dbInterval = 5; // seconds a picture stays
    bool bShuffle = false; // every pass in a new order
    // A picture that cannot be shown is skipped at once (else it takes its
    // turn, and a missing file ends the show).
    bool bSkipUnreadable = true;
    // The show begins at the first entry (else after the play position).
    bool bFromFirst = true;
    uint32_t u32FullRefreshEvery = 0; // a full clear before every Nth picture; 0: never
    TSchedule stSchedule;
    int iCleanAt = -1; // minutes after local midnight: a clean whole refresh each day; -1: none
};

// What one step of the show did.
enum TTickResult {
    trShown,     // a picture (or a skip of the stopped show's tick)
    trWaiting,   // outside the schedule: the wall is blank
    trEnded,     // the list ended, a file was missing, or the show was stopped
    trNoPicture, // a whole pass opened nothing
    trPassed     // a page ran past its time-out: passed over until its next turn, the wall as it was
};

// What the status tells of the wall beside its panels.
struct TWallFacts {
    std::string shown, list, lastError;
    std::string shownAt;              // when the wall last took a picture (ISO 8601, UTC); empty: never
    std::string between, days;        // the show's schedule as given
    uint64_t changes = 0;             // counts what the wall took: a new number, a new picture
    double interval = 0;              // seconds a picture stays in the show
    std::vector<std::string> entries; // the play list's entries, the first kMaxListedEntries
    std::string showState = "off";    // off, playing, paused, outside-schedule
    size_t count = 0, index = 0;
    long long nextChangeIn = -1; // seconds; -1: no change planned
    // The wall picture's size: the canvas when the wall is a part of one, else its panels' bounding box.
    int32_t wallWidth = 0, wallHeight = 0;
    bool canvas = false;
};

constexpr size_t kMaxListedEntries = 500;

class TWallService {
public:
    using Clock = std::chrono::steady_clock;
    using UpdateTime = std::chrono::system_clock::time_point;

    // What only the front end knows or does.
    struct THooks {
        std::function<TSendStyle()> fnStyle;           // read before every send
        std::function<void()> fnBeforeSend;            // e.g. the window's look-up table and raw-data flag
        std::function<void()> fnAfterSend;             // e.g. the window's previews
        std::function<void(const std::string&)> fnSay; // a line for the person running the show
        // Waits until a shared update time (default: the calling thread sleeps).
        std::function<void(UpdateTime)> fnWaitUntil;
        // The wall picture of real panels (virtual ones are assembled); false with the reason.
        std::function<bool(const std::string& path, std::string& error)> fnWallPicture;
    };

    // `list` is the play list the show walks (the window's editor keeps its own).
    TWallService(TPanora& wall, TPlayList& list, THooks hooks);
    TWallService(const TWallService&) = delete;
    TWallService& operator=(const TWallService&) = delete;

    TPlayRules& Rules() { return fstRules; }
    // The virtual panels' pictures by index word, which the wall picture is assembled from.
    void SetVirtualPictures(std::map<uint32_t, std::string> pictures) { fstVirtualPictures = std::move(pictures); }
    const std::map<uint32_t, std::string>& VirtualPictures() const { return fstVirtualPictures; }
    // The schedule's texts, for the status (the rules hold it parsed).
    void SetScheduleText(std::string between, std::string days) {
        fstBetween = std::move(between);
        fstDays = std::move(days);
    }
    // Reads a play list file or a folder of pictures into the list; false
    // (the list kept) when it cannot be read. The status names it.
    bool LoadList(const std::string& listOrFolder);
    void SetListName(const std::string& name) { fstListName = name; }
    // How pages are drawn (their address and size come with each).
    void SetPageDefaults(const TPageRequest& page) { fstPage = page; }
    // Folders others may write (the allowed ones): a listed file beneath one
    // is from outside, whoever named it. The uploads' folder is always one.
    void SetOutsideFolders(std::vector<std::string> folders);
    // Every picture is decoded in the sandboxed decoder, the operator's own
    // too (a service: a list may name files that others can write).
    void SetConfined(bool confined) { fbConfined = confined; }

    // Runs one job to its end: the HTTP status and the reason.
    TJobAnswer Run(const TWallJob& job);
    // The operator's picture file; false when it cannot be shown.
    bool ShowFile(const std::string& file, const TPictureLook& look = {});

    // The show starts: its first step is due after `first`.
    void Play(Clock::duration first = Clock::duration::zero());
    // The show stops; a step still asked for then only moves the play position.
    void Stop();
    bool Playing() const { return fbPlaying; }
    bool Paused() const { return fbPaused; }
    // When the show's next step is due (playing only).
    Clock::time_point NextChange() const { return fstNextChange; }
    bool Due(Clock::time_point now) const { return fbPlaying && now >= fstNextChange; }
    // One step of the show: the next picture, or the schedule's blank.
    TTickResult Tick();
    // The daily clean refresh of what the wall shows: whether it is due, and running it.
    bool CleanDue() const;
    void Clean();
    // When the service has something to do next: the show's step or the clean refresh.
    Clock::time_point NextWake() const;

    TWallFacts Facts() const;
    const std::string& Shown() const { return fstShown; }
    // The wall was drawn on past the service: it shows no picture of the service's.
    void Forget();

private:
    TJobAnswer RunNow(const TWallJob& job);
    TJobAnswer Step(int direction);
    // A playing show stops until resume.
    void PauseShow();
    // The show's next step comes after the entry's own interval, else the show's.
    void StayFor(const std::string& entry);
    TSendStyle Style() const;
    bool InSchedule() const;
    // Writes these entries as the list where it came from (a list file), else into the state folder:
    // 200, or 507 (the disk is full) or 500 naming the cause, also in fstLastError.
    TJobAnswer SaveList(const std::vector<std::string>& entries);
    TJobAnswer Thumbnail(const TWallJob& job);
    TJobAnswer KeepUpload(const TWallJob& job);
    template <typename Fn> auto Sending(Fn send);
    void Showing(std::string name, std::shared_ptr<const OpenFile> picture = nullptr);
    // What an entry is and how it is opened, as decided when it entered.
    const TEntryFacts& FactsOf(const std::string& entry);
    // Sends an entry: a page, or a picture through the one checked open; false with fstLastError.
    bool Send(const std::string& entry);
    bool SendPageNow(const std::string& address, std::string& error);
    TJobAnswer SendOutside(const std::shared_ptr<const OpenFile>& picture, const std::string& name);
    void Blank();
    void AfterSend();
    void Say(const std::string& line) const;
    std::string NextEntry();
    void NewPass();
    // Whether the list handed out an entry (a list that starts at its first
    // entry has not until its first step).
    bool Begun() const { return fbStarted || !fstRules.bFromFirst; }

    TPanora& fWall;
    TPlayList& fList;
    THooks fstHooks;
    TPlayRules fstRules;
    std::map<uint32_t, std::string> fstVirtualPictures;
    std::string fstListName;
    TPageRequest fstPage;
    std::vector<std::string> fstOutside;         // the folders of outside files, the uploads' among them
    std::map<std::string, TEntryFacts> fstFacts; // the listed entries' facts, by their text
    bool fbConfined = false;
    bool fbPageTimedOut = false; // the last page sent ran past its time-out
    bool fbLookDither = false;   // the job's look chose a dither
    std::mt19937 fstRandom;

    bool fbPlaying = false;
    bool fbPaused = false;  // stopped by a pause (or a picture from outside), which resume undoes
    bool fbStarted = false; // the list has handed out an entry since it was loaded
    bool fbBlankForSchedule = false;
    Clock::time_point fstNextChange = Clock::now();
    uint32_t fu32Shown = 0, fu32ClearedAt = 0; // pictures since Play, for the full refreshes

    std::string fstShown;                            // what the wall shows; empty after a blank
    std::shared_ptr<const OpenFile> flpShownPicture; // what fstShown names, when it came from outside
    TPictureLook fstShownLook;
    std::string fstLastError;
    std::string fstSendReason; // why the last entry could not be sent, without its name
    std::string fstShownAt;
    uint64_t fu64Changes = 0;
    std::string fstBetween, fstDays; // the schedule as it was given
    // The next clean refresh, for the minute it was worked out for.
    mutable std::optional<std::chrono::system_clock::time_point> fstNextClean;
    mutable int fiCleanMinute = -1;
};

} // namespace panora
