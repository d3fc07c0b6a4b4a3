#include "panora/ProjectTools/EPD/Wallservice.h"

#include "panora/ProjectTools/EPD/Sandboxdecode.h"
#include "panora/ProjectTools/EPD/Virtualwall.h"
#include "panora/decode/Pictureprobe.h"

#include "common/Mytools.h"
#include "common/Vclstrings.h"
#include "platform/Platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <set>
#include <thread>

namespace panora {

const char* JobName(TWallJob::Kind kind) {
    static const char* const kNames[] = {"show",     "next",     "previous",     "pause",     "resume",   "blank",
                                         "refresh",  "identify", "wall-picture", "show-file", "interval", "goto",
                                         "set-list", "schedule", "add-to-list",  "thumbnail", "reload"};
    static_assert(std::size(kNames) == TWallJob::Reload + 1, "a name for every job");
    return kNames[kind];
}

namespace {
// Where uploads added to the play list are kept.
std::string UploadsFolder() {
    return platform::userFolder(platform::FileKind::State) + "Uploads/";
}

// The entries that came from outside, a line each ("FOLDER<tab>ENTRY"): a saved list keeps
// only paths, and an entry must stay what it was after a restart, with --allow or without.
std::string OutsideRecord() {
    return platform::userFolder(platform::FileKind::State) + "Outside.lst";
}

// A listed path as it is saved: absolute, so that it names the same file from anywhere.
std::string SavedForm(const std::string& entry) {
    std::error_code error;
    const bool relative = entry.find("://") == std::string::npos && !entry.empty() && entry[0] != '/';
    const std::string full = relative ? std::filesystem::absolute(entry, error).string() : entry;
    return error || full.empty() ? entry : full;
}

std::map<std::string, std::string> ReadOutsideRecord() {
    std::map<std::string, std::string> record; // entry -> folder
    TStringList lines;
    if (lines.LoadFromFile(OutsideRecord()))
        for (const std::string& line : lines.Items())
            if (const size_t tab = line.find('\t'); tab != std::string::npos)
                record[line.substr(tab + 1)] = line.substr(0, tab);
    return record;
}
} // namespace

TWallService::TWallService(TPanora& wall, TPlayList& list, THooks hooks)
    : fWall(wall), fList(list), fstHooks(std::move(hooks)), fstOutside{UploadsFolder()},
      fstRandom(std::random_device{}()) {}

void TWallService::SetOutsideFolders(std::vector<std::string> folders) {
    folders.push_back(UploadsFolder());
    fstOutside = std::move(folders);
    fstFacts.clear();
}

const TEntryFacts& TWallService::FactsOf(const std::string& entry) {
    auto known = fstFacts.find(entry);
    // An entry nobody admitted came from the operator: a list, the window's editor, the command line.
    if (known == fstFacts.end())
        known = fstFacts.emplace(entry, OperatorEntry(entry, fstOutside)).first;
    return known->second;
}

TSendStyle TWallService::Style() const {
    return fstHooks.fnStyle ? fstHooks.fnStyle() : TSendStyle{};
}

void TWallService::Say(const std::string& line) const {
    if (fstHooks.fnSay)
        fstHooks.fnSay(line);
}

void TWallService::AfterSend() {
    if (fstHooks.fnAfterSend)
        fstHooks.fnAfterSend();
}

bool TWallService::InSchedule() const {
    const time_t now = time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return fstRules.stSchedule.Shows(local);
}

bool TWallService::LoadList(const std::string& listOrFolder) {
    std::vector<std::string> files;
    if (!ReadPlayList(listOrFolder, files))
        return false;
    fList.Entries() = std::move(files);
    fList.fu32PlayIndex = 0;
    fbStarted = false;
    fstListName = listOrFolder;
    fstFacts.clear();
    // What came from outside stays so, whatever the list or the folders allowed now.
    const std::map<std::string, std::string> outside = ReadOutsideRecord();
    for (const std::string& entry : fList.Entries())
        if (const auto known = outside.find(SavedForm(entry)); known != outside.end())
            fstFacts[entry] = OutsideEntry({entry, known->second});
    return true;
}

TJobAnswer TWallService::Run(const TWallJob& job) {
    const bool needsPanels = job.kind == TWallJob::Show || job.kind == TWallJob::ShowFile ||
                             job.kind == TWallJob::Next || job.kind == TWallJob::Previous ||
                             job.kind == TWallJob::Blank || job.kind == TWallJob::Refresh ||
                             job.kind == TWallJob::Identify || job.kind == TWallJob::Goto;
    if (needsPanels && fWall.GetEPDNodeCount() == 0)
        return {409, "no panel is found"};
    // A look asked for with a picture holds for that picture only, and again when it is refreshed.
    std::optional<TLookHold> look;
    const bool picture = job.kind == TWallJob::Show || job.kind == TWallJob::ShowFile;
    if (picture && !job.look.Empty())
        look.emplace(fWall, job.look);
    else if (job.kind == TWallJob::Refresh && !fstShownLook.Empty())
        look.emplace(fWall, fstShownLook);
    // A dither asked for with a page holds over the page's own.
    fbLookDither = picture && job.look.i32WallDither.has_value();

    TJobAnswer answer;
    if (!job.updateAt) {
        answer = RunNow(job);
    } else {
        // Every wall loads its panels, then holds the update back until the shared time.
        struct Held {
            TPanoraSettings& settings;
            const bool syncMode = settings.bFWSyncMode;
            const std::function<void()> before = settings.fnBeforeSyncUpdate;
            ~Held() {
                settings.bFWSyncMode = syncMode;
                settings.fnBeforeSyncUpdate = before;
            }
        } held{fWall.Settings()};
        held.settings.bFWSyncMode = true;
        held.settings.fnBeforeSyncUpdate = [at = *job.updateAt, wait = fstHooks.fnWaitUntil] {
            if (wait)
                wait(at);
            else
                std::this_thread::sleep_until(at);
        };
        answer = RunNow(job);
    }
    if (answer.first == 200 && picture)
        fstShownLook = job.look;
    // A refusal of the wall's state (409) is no fault of the wall's.
    if (answer.first != 200 && answer.first != 409)
        fstLastError = answer.second;
    return answer;
}

TJobAnswer TWallService::RunNow(const TWallJob& job) {
    const TSendStyle style = Style();
    switch (job.kind) {
    case TWallJob::Show: {
        std::string error;
        const TJobAnswer answer = job.url.empty()               ? SendOutside(job.picture, job.name)
                                  : SendPageNow(job.url, error) ? TJobAnswer{200, ""}
                                                                : TJobAnswer{422, error};
        // A picture of the user's stays until resume.
        if (answer.first == 200)
            PauseShow();
        return answer;
    }
    case TWallJob::ShowFile:
        if (!Send(job.file))
            return {422, fstLastError.empty() ? "cannot show " + job.file : fstLastError};
        return {200, ""};
    case TWallJob::Next:
    case TWallJob::Previous:
        return Step(job.kind == TWallJob::Next ? +1 : -1);
    case TWallJob::Pause:
        if (fList.Entries().empty())
            return {409, "the play list is empty"};
        PauseShow();
        return {200, ""};
    case TWallJob::Resume:
        // The list plays from where it stands, also when it was never started.
        if (fList.Entries().empty())
            return {409, "the play list is empty"};
        if (!fbPlaying)
            Play();
        return {200, ""};
    case TWallJob::Blank:
        Blank();
        return {200, ""};
    case TWallJob::Refresh:
        // What the wall shows, again: the picture it holds, already prepared;
        // after a blank (or before any picture) the panels' own buffers.
        if (style.bJustUpdate || fstShown.empty() || !fWall.APIRefresh(style.bSameImage, style.bColour, style.bRaw))
            fWall.APIRefreshUpdate();
        AfterSend();
        fWall.WaitForPanoraReady();
        return {200, ""};
    case TWallJob::Identify:
        fWall.IdentifyEPD(style.u32Mode);
        AfterSend();
        fWall.WaitForPanoraReady();
        return {200, ""};
    case TWallJob::Interval:
        if (!(job.seconds >= 0.1 && job.seconds <= 86400))
            return {400, "the interval takes seconds from 0.1 to 86400"};
        fstRules.dbInterval = job.seconds;
        // The picture shown gets the new interval from now.
        if (fbPlaying)
            fstNextChange =
                Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(job.seconds));
        return {200, ""};
    case TWallJob::Goto: {
        if (job.index >= fList.Entries().size())
            return {404, "the play list has no entry " + std::to_string(job.index)};
        if (!Send(fList.Entries()[job.index]))
            return {422, fstLastError.empty() ? "cannot show entry " + std::to_string(job.index) : fstLastError};
        fList.fu32PlayIndex = static_cast<uint32_t>(job.index);
        fbStarted = true;
        if (fbPlaying)
            StayFor(fList.Entries()[job.index]);
        return {200, ""};
    }
    case TWallJob::SetList: {
        const std::vector<std::string>& now = fList.Entries();
        std::vector<std::string> next;
        for (size_t i : job.order) {
            if (i >= now.size())
                return {400, "the play list has no entry " + std::to_string(i)};
            next.push_back(now[i]);
        }
        for (const TOutsideEntry& added : job.add) {
            next.push_back(added.stEntry);
            fstFacts[added.stEntry] = OutsideEntry(added);
        }
        // Saved first: a list the disk does not hold is not served either.
        if (const TJobAnswer saved = SaveList(next); saved.first != 200)
            return saved;
        const std::string shownEntry =
            fbStarted && fList.fu32PlayIndex < now.size() ? now[fList.fu32PlayIndex] : std::string();
        const std::set<std::string> kept(next.begin(), next.end());
        // An upload the saved list no longer names is nobody's: it goes with the edit.
        const std::string uploads = UploadsFolder();
        for (const std::string& entry : now)
            if (!kept.count(entry) && SavedForm(entry).rfind(uploads, 0) == 0 &&
                FactsOf(entry).eOrigin == TOrigin::Outside)
                unlink(SavedForm(entry).c_str());
        std::erase_if(fstFacts, [&kept](const auto& known) { return kept.count(known.first) == 0; });
        fList.Entries() = std::move(next);
        // The play position stays with the entry it was on, where it is still listed.
        const auto at = std::find(fList.Entries().begin(), fList.Entries().end(), shownEntry);
        fList.fu32PlayIndex = at == fList.Entries().end() ? 0 : static_cast<uint32_t>(at - fList.Entries().begin());
        if (fList.Entries().empty())
            Stop();
        return {200, ""};
    }
    case TWallJob::Schedule: {
        TSchedule schedule;
        std::string error;
        if (!TSchedule::Parse(job.between, job.days, schedule, error))
            return {400, error};
        fstRules.stSchedule = schedule;
        SetScheduleText(job.between, job.days);
        return {200, ""};
    }
    case TWallJob::AddToList:
        return KeepUpload(job);
    case TWallJob::Thumbnail:
        return Thumbnail(job);
    case TWallJob::Reload:
        if (job.file.empty())
            return {409, "the wall was started without a play list to read again"};
        if (!LoadList(job.file))
            return {422, "cannot read " + job.file + " again; the show goes on with the old list"};
        if (!fList.Entries().empty())
            Play();
        return {200, ""};
    case TWallJob::WallPicture: {
        std::string error;
        if (!fstVirtualPictures.empty())
            return assembleWallPicture(fWall, fstVirtualPictures, job.file, error) ? TJobAnswer{200, ""}
                                                                                   : TJobAnswer{409, error};
        if (fstHooks.fnWallPicture)
            return fstHooks.fnWallPicture(job.file, error) ? TJobAnswer{200, ""} : TJobAnswer{404, error};
        return {404, "the wall picture is assembled for virtual panels only"};
    }
    }
    return {500, "unknown job"};
}

bool TWallService::ShowFile(const std::string& file, const TPictureLook& look) {
    TWallJob job;
    job.kind = TWallJob::ShowFile;
    job.file = file;
    job.look = look;
    return Run(job).first == 200;
}

template <typename Fn> auto TWallService::Sending(Fn send) {
    // Every picture goes the same way: the front end's preparation, the send, its drawing, the panels done.
    const TSendStyle style = Style();
    if (fstHooks.fnBeforeSend)
        fstHooks.fnBeforeSend();
    const auto result = send(style);
    AfterSend();
    fWall.WaitForPanoraReady();
    return result;
}

void TWallService::Showing(std::string name, std::shared_ptr<const OpenFile> picture) {
    fstShown = std::move(name);
    flpShownPicture = std::move(picture);
    const time_t now = time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
    fstShownAt = text;
    ++fu64Changes;
}

bool TWallService::SendPageNow(const std::string& address, std::string& error) {
    TPageRequest page = fstPage;
    page.stAddress = address;
    if (fbLookDither)
        page.i32WallDither = -1;
    fbPageTimedOut = false;
    const bool ok = Sending([&](const TSendStyle& style) {
        return SendPage(fWall, page, style.bSameImage, style.bColour, style.bRaw, style.u32Mode, error, nullptr,
                        &fbPageTimedOut);
    });
    if (ok)
        Showing(address);
    return ok;
}

bool TWallService::Send(const std::string& entry) {
    const std::string file = EntryAddress(entry);
    const TEntryFacts facts = FactsOf(entry);
    fbPageTimedOut = false;
    const auto failed = [&](const std::string& reason) {
        fstSendReason = reason;
        fstLastError = facts.bPage ? reason : "cannot show " + file + ": " + reason;
        return false;
    };
    if (facts.bPage) {
        std::string error;
        return SendPageNow(file, error) || failed(error);
    }
    // One checked open, which is what is decoded: never a FIFO, never out of its folder.
    TOpened opened = OpenListed(file, facts);
    if (opened.status != 200) {
        fstSendReason = fstLastError = opened.reason;
        return false;
    }
    char* full = realpath(file.c_str(), nullptr);
    const std::string name = full ? full : file;
    free(full);
    if (facts.eOrigin == TOrigin::Outside || fbConfined) {
        const TJobAnswer answer = SendOutside(opened.file, name);
        return answer.first == 200 || failed(answer.second);
    }
    const bool ok = Sending([&](const TSendStyle& style) {
        return fWall.SendFile(file, style.bSameImage, style.bColour, style.bRaw, style.u32Mode);
    });
    if (!ok)
        return failed("not a picture the image library can open");
    Showing(name);
    return true;
}

TJobAnswer TWallService::SendOutside(const std::shared_ptr<const OpenFile>& picture, const std::string& name) {
    if (!picture)
        return {400, "no picture"};
    // Read from the file opened when it was asked for, never again by its name.
    std::string reason;
    fWall.NameNextPicture(name);
    const int status = Sending([&](const TSendStyle& style) {
        return fWall.SendDescriptor(picture->fd(), style.bSameImage, style.bColour, style.bRaw, style.u32Mode, reason);
    });
    if (status != 200)
        return {status, reason};
    Showing(name, picture);
    return {200, ""};
}

void TWallService::Forget() {
    Showing("");
    fstShownLook = {};
}

void TWallService::Blank() {
    const TSendStyle style = Style();
    fWall.APIClearFullyScreen(style.u32BlankDither,
                              style.u32BlankMode == kDefaultMode ? fWall.APIGetDefaultClearMode() : style.u32BlankMode);
    AfterSend();
    fWall.WaitForPanoraReady();
    Forget();
}

TJobAnswer TWallService::Step(int direction) {
    const size_t n = fList.Entries().size();
    if (n == 0)
        return {409, "the play list is empty"};
    if (!InSchedule())
        return {409, "outside the slide show's schedule"};
    // The next (or previous) picture that opens, the list going round.
    for (size_t tries = 0; tries < n; ++tries) {
        const uint32_t at = fList.fu32PlayIndex;
        std::string file;
        if (direction > 0)
            file = Begun() ? fList.GetNextFile() : fList.GetNthFilename(0);
        else
            file = fList.GetNthFilename(static_cast<uint32_t>(Begun() ? (at + n - 1) % n : n - 1));
        if (file.empty()) // past the end of a list that does not repeat
            file = fList.GetNthFilename(0);
        fbStarted = true;
        if (Send(file)) {
            // A playing show keeps a whole interval for the picture chosen.
            if (fbPlaying)
                StayFor(file);
            return {200, ""};
        }
        // One time-out a step: the entry is passed over, the next step begins after it.
        if (fbPageTimedOut)
            return {422, fstLastError};
    }
    return {422, "no picture of the play list can be opened"};
}

void TWallService::StayFor(const std::string& entry) {
    double own = 0;
    EntryAddress(entry, &own);
    fstNextChange = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(own > 0 ? own : fstRules.dbInterval));
}

void TWallService::Play(Clock::duration first) {
    fbPlaying = true;
    fbPaused = false;
    fbBlankForSchedule = false;
    fu32Shown = fu32ClearedAt = 0;
    fstNextChange = Clock::now() + first;
}

void TWallService::PauseShow() {
    if (fbPlaying) {
        fbPlaying = false;
        fbPaused = true;
    }
}

void TWallService::Stop() {
    fbPlaying = false;
    fbPaused = false;
}

void TWallService::NewPass() {
    if (!fstRules.bShuffle)
        return;
    std::vector<std::string>& entries = fList.Entries();
    const std::string last = fbStarted && fList.fu32PlayIndex < entries.size() ? entries[fList.fu32PlayIndex] : "";
    std::shuffle(entries.begin(), entries.end(), fstRandom);
    // A new pass does not begin with the picture the last one ended on.
    if (entries.size() > 1 && entries[0] == last)
        std::swap(entries[0], entries[1 + fstRandom() % (entries.size() - 1)]);
}

std::string TWallService::NextEntry() {
    const size_t n = fList.Entries().size();
    if (fstRules.bFromFirst && !fbStarted) {
        NewPass();
        fbStarted = true;
        return fList.GetNthFilename(0);
    }
    fbStarted = true;
    // A list that goes round begins each pass in a new order.
    if (fstRules.bShuffle && fList.fbRepeat && n > 0 && fList.fu32PlayIndex + 1 >= n) {
        NewPass();
        return fList.GetNthFilename(0);
    }
    return fList.GetNextFile();
}

TTickResult TWallService::Tick() {
    using std::chrono::duration;
    const auto seconds = [](double s) { return std::chrono::duration_cast<Clock::duration>(duration<double>(s)); };
    if (!fbPlaying) {
        // The step of a stopped show: the play position moves on, nothing is shown.
        ShowDebugMessageM("Got Play File (%s).\n\r", fList.GetNextFile().c_str());
        return trEnded;
    }
    // Outside its hours the show blanks the wall once and waits, the list kept.
    if (!InSchedule()) {
        if (!fbBlankForSchedule) {
            ShowDebugMessageM("Slide show: outside its hours, the wall is blank.\n\r");
            Say("outside the schedule: the wall is blank until it opens");
            Blank();
            fbBlankForSchedule = true;
        }
        fstNextChange = Clock::now() + seconds(std::min(fstRules.dbInterval, 10.0));
        return trWaiting;
    }
    fbBlankForSchedule = false;
    for (size_t failed = 0;;) {
        const std::string file = NextEntry();
        ShowDebugMessageM("Got Play File (%s).\n\r", file.c_str());
        // A URL is the browser's to reach; a file must be there.
        const std::string address = EntryAddress(file);
        if (file.empty() ||
            (!fstRules.bSkipUnreadable && !FactsOf(file).bPage && !platform::regularFileExists(address))) {
            fbPlaying = false;
            return fu32Shown == 0 && failed > 0 ? trNoPicture : trEnded;
        }
        ShowDebugMessageM("Play File (%s).\n\r", file.c_str());
        // Once before every Nth picture, however many unreadable files come first.
        const uint32_t every = fstRules.u32FullRefreshEvery;
        if (every > 0 && fu32Shown > 0 && fu32Shown % every == 0 && fu32ClearedAt != fu32Shown) {
            fWall.APIClearFullyScreen(DM_GRAY_256, fWall.APIGetDefaultClearMode());
            fWall.WaitForPanoraReady();
            fu32ClearedAt = fu32Shown;
        }
        const bool sent = Send(file);
        if (sent || !fstRules.bSkipUnreadable) {
            if (sent)
                Say("showing " + address);
            ++fu32Shown;
            StayFor(file);
            return trShown;
        }
        Say("skipped " + address + ": " + fstSendReason);
        // A page that hangs costs one time-out: the show waits its turn, the wall as it was.
        if (fbPageTimedOut) {
            StayFor(file);
            return trPassed;
        }
        // A whole pass without a picture: nothing to show.
        if (++failed >= fList.Entries().size()) {
            fbPlaying = false;
            return trNoPicture;
        }
    }
}

TJobAnswer TWallService::SaveList(const std::vector<std::string>& entries) {
    std::string file = fstListName;
    struct stat st {};
    // A folder, or no list at all: the list is the state folder's own.
    if (file.empty() || (stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) {
        std::string folder;
        GranteeCreateAPSubfolder("", &folder);
        file = folder + "PlayList.lst";
    }
    // Paths as the wall finds them from anywhere: the list may be read from another folder.
    std::string text;
    // The record keeps what other lists (or servers sharing the state folder) hold too, while it exists.
    std::map<std::string, std::string> outside = ReadOutsideRecord();
    std::erase_if(outside, [](const auto& known) {
        struct stat there {};
        return known.first.find("://") == std::string::npos && lstat(known.first.c_str(), &there) != 0;
    });
    for (const std::string& entry : entries) {
        const std::string saved = SavedForm(entry);
        text += saved + "\n";
        const TEntryFacts& facts = FactsOf(entry);
        if (facts.eOrigin == TOrigin::Outside && facts.stFolder.find_first_of("\t\n") == std::string::npos)
            outside[saved] = facts.stFolder;
    }
    std::string record;
    for (const auto& [entry, folder] : outside)
        if (entry.find('\n') == std::string::npos)
            record += folder + "\t" + entry + "\n";
    // A full disk is the client's to hear as such (507); anything else names its cause.
    const auto refused = [this](const std::string& what) {
        const int cause = errno;
        fstLastError = "cannot write " + what + ": " + strerror(cause);
        return TJobAnswer{cause == ENOSPC || cause == EDQUOT ? 507 : 500, fstLastError};
    };
    if (!platform::writeFileAtomically(OutsideRecord(), record, 0600))
        return refused("the record of the play list's outside entries " + OutsideRecord());
    if (!platform::writeFileAtomically(file, text, 0644))
        return refused("the play list " + file);
    fstListName = file;
    return {200, ""};
}

TJobAnswer TWallService::KeepUpload(const TWallJob& job) {
    if (!job.picture)
        return {400, "no picture"};
    // Decoded first, as a show would decode it: what /show refuses is not kept either.
    std::string reason;
    const TSendStyle style = Style();
    TSandboxResult decoded =
        fWall.DecodeDescriptor(job.picture->fd(), style.bColour, style.bRaw, style.u32Mode, reason);
    if (decoded.iStatus != 200)
        return {decoded.iStatus, reason};
    // Kept under a name of the server's, with the extension of what it holds: the upload's name
    // only as a hint in between, never deciding what the file is.
    uint8_t head[16] = {};
    const ssize_t got = pread(job.picture->fd(), head, sizeof(head), 0);
    const TPictureFormat format = SniffPicture(head, static_cast<size_t>(std::max<ssize_t>(got, 0)));
    std::string stem;
    const std::string given = job.name.substr(0, job.name.rfind('.'));
    for (char c : given.substr(0, 48))
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')
            stem += c;
    std::string folder;
    GranteeCreateAPSubfolder("Uploads", &folder);
    const std::string extension = std::string(".") + PictureExtension(format);
    std::string path = folder + "upload-XXXXXX" + (stem.empty() ? "" : "-" + stem) + extension;
    const size_t suffix = path.size() - (folder.size() + 13);
    const int out = mkostemps(path.data(), static_cast<int>(suffix), O_CLOEXEC);
    if (out < 0)
        return {errno == ENOSPC || errno == EDQUOT ? 507 : 500,
                "cannot keep the picture in " + folder + ": " + strerror(errno)};
    char buffer[65536];
    bool ok = true;
    int error = 0;
    for (off_t at = 0;;) {
        const ssize_t n = pread(job.picture->fd(), buffer, sizeof(buffer), at);
        if (n < 0)
            ok = false, error = errno;
        if (n <= 0)
            break;
        if (write(out, buffer, size_t(n)) != n)
            ok = false, error = errno;
        at += n;
    }
    if (close(out) != 0 && ok)
        ok = false, error = errno;
    if (!ok) {
        unlink(path.c_str());
        return {error == ENOSPC || error == EDQUOT ? 507 : 500,
                "cannot keep the picture in " + folder + ": " + strerror(error)};
    }
    fstFacts[path] = OutsideEntry({path, folder});
    std::vector<std::string> next = fList.Entries();
    next.push_back(path);
    if (const TJobAnswer saved = SaveList(next); saved.first != 200) {
        unlink(path.c_str());
        fstFacts.erase(path);
        return saved;
    }
    fList.Entries() = std::move(next);
    return {200, ""};
}

TJobAnswer TWallService::Thumbnail(const TWallJob& job) {
    if (job.index >= fList.Entries().size())
        return {404, "the play list has no entry " + std::to_string(job.index)};
    const std::string& entry = fList.Entries()[job.index];
    const TEntryFacts facts = FactsOf(entry);
    if (facts.bPage)
        return {404, "a page has no thumbnail"};
    const TOpened opened = OpenListed(EntryAddress(entry), facts);
    if (opened.status != 200)
        return {opened.status == 422 ? 422 : 404, opened.reason};
    // Decoded like any picture from outside: in the sandboxed decoder.
    TSandboxRequest request;
    request.u32MinWidth = 240;
    request.u32MinHeight = 180;
    TSandboxResult decoded = DecodeInSandbox(opened.file->fd(), request);
    if (decoded.iStatus != 200)
        return {decoded.iStatus, decoded.stReason};
    IMGHANDLE image = decoded.Take();
    const double w = IMGAPIGetWidth(image), h = IMGAPIGetHeight(image);
    const double scale = std::min(240 / w, 180 / h);
    if (scale < 1)
        IMGAPIScale(image, std::max(1, static_cast<int>(w * scale)), std::max(1, static_cast<int>(h * scale)));
    const bool saved = IMGAPISaveImage(image, job.file.c_str()) != 0;
    IMGAPIReleaseImage(image);
    return saved ? TJobAnswer{200, ""} : TJobAnswer{500, "the thumbnail cannot be written"};
}

namespace {
// The next local time at `minute` after midnight, after `after`.
std::chrono::system_clock::time_point NextDailyTime(int minute, std::chrono::system_clock::time_point after) {
    const time_t from = std::chrono::system_clock::to_time_t(after);
    std::tm local{};
    localtime_r(&from, &local);
    for (int day = 0; day < 3; ++day) {
        std::tm at = local;
        at.tm_mday += day;
        at.tm_hour = minute / 60;
        at.tm_min = minute % 60;
        at.tm_sec = 0;
        at.tm_isdst = -1;
        const time_t t = mktime(&at);
        if (t > from)
            return std::chrono::system_clock::from_time_t(t);
    }
    return after + std::chrono::hours(24);
}
} // namespace

bool TWallService::CleanDue() const {
    if (fstRules.iCleanAt < 0)
        return false;
    const auto now = std::chrono::system_clock::now();
    if (!fstNextClean || fiCleanMinute != fstRules.iCleanAt) {
        fiCleanMinute = fstRules.iCleanAt;
        fstNextClean = NextDailyTime(fiCleanMinute, now);
    }
    return now >= *fstNextClean;
}

void TWallService::Clean() {
    fstNextClean = NextDailyTime(fstRules.iCleanAt, std::chrono::system_clock::now());
    // A blank wall is clean already.
    if (fstShown.empty() || fWall.GetEPDNodeCount() == 0)
        return;
    ShowDebugMessageM("Clean refresh of the wall at its quiet hour.\n\r");
    Say("clean refresh of " + fstShown);
    TWallJob job;
    job.kind = TWallJob::Refresh;
    Run(job);
}

TWallService::Clock::time_point TWallService::NextWake() const {
    Clock::time_point wake = fbPlaying ? fstNextChange : Clock::now() + std::chrono::hours(1);
    if (CleanDue())
        return Clock::now();
    if (fstNextClean && fstRules.iCleanAt >= 0)
        wake = std::min(wake, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 *fstNextClean - std::chrono::system_clock::now()));
    return wake;
}

TWallFacts TWallService::Facts() const {
    TWallFacts f;
    f.shown = fstShown;
    f.count = fList.Entries().size();
    f.index = fList.fu32PlayIndex;
    if (f.count)
        f.list = fstListName;
    f.showState = fbPlaying ? (fbBlankForSchedule ? "outside-schedule" : "playing") : fbPaused ? "paused" : "off";
    if (fbPlaying)
        f.nextChangeIn = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::seconds>(fstNextChange - Clock::now()).count());
    f.lastError = fstLastError;
    f.shownAt = fstShownAt;
    f.changes = fu64Changes;
    f.between = fstBetween;
    f.days = fstDays;
    f.interval = fstRules.dbInterval;
    const _TEPD_RECT& area = fWall.ScreenArea();
    f.wallWidth = area.right - area.left;
    f.wallHeight = area.bottom - area.top;
    f.canvas = fWall.OnCanvas();
    const std::vector<std::string>& entries = fList.Entries();
    f.entries.assign(entries.begin(),
                     entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), kMaxListedEntries)));
    return f;
}

} // namespace panora
