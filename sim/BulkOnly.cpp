#include "sim/BulkOnly.h"

#include "sim/Bus.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace sim {

namespace {

// Differs from the standard signature 0x53425355 in its lowest byte, which is sent first.
constexpr uint32_t kBadCswSignature = 0x53425358;
constexpr uint8_t kCswPassed = 0;
constexpr uint8_t kCswFailed = 1;
constexpr uint8_t kInquiry = 0x12;
// Far beyond any data phase of the command set; a larger announced stage is
// still carried, but counted instead of buffered, and its command fails.
constexpr uint32_t kLargestBufferedStage = 1u << 20;

// Each byte is widened before the shift, so a top byte of 0x80 or more does not shift into a sign
// bit. The bytes 0, 2, 0, 0 give 512.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void putLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

Result failed(DWORD error) {
    return Result{error, 0};
}

using Clock = std::chrono::steady_clock;

} // namespace

// A queued transfer, shared by the face's queue and the host's handle.
struct BulkOnlyFace::Transfer::Job {
    uint8_t pipe;
    uint8_t* data;
    uint32_t length;
    bool waited; // the host waits for it: taken as it comes, like the transfers of old
    Clock::time_point queued;
    Clock::time_point expires; // a read still waiting then times out
    enum class Phase { Waiting, Taken, Completed } phase = Phase::Waiting;
    Result result;
    Clock::time_point done; // when its completion reaches the host; the epoch with timing off
    bool counted = false;   // booked on the bus, its completion not yet delivered
};

struct BulkOnlyFace::State {
    // Idle leads to DataOut, DataIn or, without data, straight to Status. Handing over the CSW
    // leads back to Idle, and so does any halt.
    enum class Stage { Idle, DataOut, DataIn, Status };

    using Job = Transfer::Job;

    std::mutex mutex;                // guards everything below
    std::condition_variable changed; // a queued transfer was taken or ended
    Stage stage = Stage::Idle;
    bool outHalted = false;
    bool inHalted = false;

    // The exchange in progress.
    uint32_t tag = 0;
    uint32_t announced = 0;
    std::array<uint8_t, 16> cdb{};
    std::vector<uint8_t> data; // data-in bytes to deliver or data-out bytes collected
    uint32_t moved = 0;        // bytes of the data stage moved so far
    uint32_t available = 0;    // bytes of a data-in stage that the device sends
    bool oversize = false;     // stage longer than any command moves: counted, not stored
    uint8_t status = kCswPassed;
    uint32_t residue = 0;

    // Faults on demand.
    int wrongTags = 0;
    int wrongSignatures = 0;
    int failTransfers = 0;
    DWORD failError = ERROR_SUCCESS;
    uint8_t failPipe = 0; // 0: either pipe
    int failStages = 0;
    DWORD failStageError = ERROR_SUCCESS;
    uint32_t failMovedFirst = 0;

    int stallStages = 0;
    uint32_t stallAfter = 0;
    int shortDataIns = 0;
    uint32_t shortDataInBytes = 0;
    int shortCsws = 0;
    uint32_t shortCswBytes = 0;
    int givenCsws = 0;
    std::vector<uint8_t> givenCsw;
    bool givenCswEchoesTag = false;
    Vanish vanish = Vanish::Never;

    // Whether the controller vanishes at this transfer; the point is used up.
    bool vanishesNow() {
        // Looks at the stage before the transfer, so it must be asked first. The pipe plays no
        // part: a read while idle also sets off AtWrapper.
        const bool now = (vanish == Vanish::AtWrapper && stage == Stage::Idle) ||
                         (vanish == Vanish::InDataStage && (stage == Stage::DataOut || stage == Stage::DataIn)) ||
                         (vanish == Vanish::AtStatus && stage == Stage::Status);
        if (now)
            vanish = Vanish::Never;
        return now;
    }

    bool recording = false;
    std::vector<TransferRecord> record;

    // The host's queued transfers, by pipe, and the device's last transfer as
    // the bus booked it.
    std::deque<std::shared_ptr<Job>> outJobs, inJobs;
    Bus::Booking last{};
    int undelivered = 0; // taken, completion not yet delivered to the host

    // A halt voids the exchange: the device waits for a new CBW once cleared.
    void halt(uint8_t pipe) {
        (pipe == kPipeOut ? outHalted : inHalted) = true;
        // What was collected or still to be delivered is lost, and no CSW follows for that
        // command.
        stage = Stage::Idle;
        data.clear();
        data.shrink_to_fit();
    }

    // A failed command moved nothing the host may rely on: all of it is residue.
    void settle(const Result& result) {
        status = result.ok() ? kCswPassed : kCswFailed;
        // If 512 bytes were announced and 36 moved, the residue is 476. The min keeps the
        // subtraction from wrapping when a command reports more than was announced.
        residue = result.ok() ? announced - std::min(result.transferred, announced) : announced;
    }

    void finish(const Result& result) {
        settle(result);
        stage = Stage::Status;
        data.clear();
        data.shrink_to_fit();
    }

    // Idle: the 31 bytes must be a valid CBW; a refused command leaves the device idle.
    Result takeCbw(VirtualController& controller, const uint8_t* cbw, uint32_t length, bool& started) {
        if (length != kCbwLength || le32(cbw) != kCbwSignature || cbw[14] < 1 || cbw[14] > 16) {
            // A device that cannot make sense of a CBW stalls both pipes.
            halt(kPipeOut);
            halt(kPipeIn);
            return failed(ERROR_GEN_FAILURE);
        }
        std::array<uint8_t, 16> block;
        std::memcpy(block.data(), cbw + 15, block.size());
        const DWORD planned = controller.takePlannedFailure(block[0] == kInquiry ? 0 : block[6]);
        if (controller.removed())
            return failed(kGoneUsbError);
        if (planned != ERROR_SUCCESS)
            return failed(planned);

        started = true;
        tag = le32(cbw + 4);
        announced = le32(cbw + 8);
        cdb = block;
        moved = 0;
        oversize = announced > kLargestBufferedStage;
        data.clear();
        if (announced == 0) {
            finish(controller.execute(cdb.data(), Direction::None, nullptr, 0));
        } else if (cbw[12] & 0x80) {
            Result run = failed(ERROR_INVALID_PARAMETER);
            if (!oversize) {
                data.assign(announced, 0);
                run = controller.execute(cdb.data(), Direction::In, data.data(), announced);
            }
            // A failed command still fills the stage it announced, with zeros.
            if (!run.ok())
                std::fill(data.begin(), data.end(), 0);
            settle(run);
            available = announced;
            if (shortDataIns > 0 && shortDataInBytes < announced) {
                --shortDataIns;
                available = shortDataInBytes;
                residue = announced - available;
            }
            stage = Stage::DataIn;
        } else {
            if (!oversize)
                data.reserve(announced);
            stage = Stage::DataOut;
        }
        return Result{ERROR_SUCCESS, length};
    }

    Result takeDataOut(VirtualController& controller, const uint8_t* bytes, uint32_t length) {
        // Written as a subtraction so that no sum can overflow. With 512 announced and 448 moved,
        // 128 more bytes exceed the 64 left and stall the pipe.
        if (length > announced - moved) {
            halt(kPipeOut);
            return failed(ERROR_GEN_FAILURE);
        }
        if (!oversize)
            data.insert(data.end(), bytes, bytes + length);
        moved += length;
        // The stage may arrive in several writes; the command runs once, with the write that
        // completes it.
        if (moved == announced) {
            finish(oversize ? failed(ERROR_INVALID_PARAMETER)
                            : controller.execute(cdb.data(), Direction::Out, data.data(), announced));
        }
        return Result{ERROR_SUCCESS, length};
    }

    Result giveDataIn(uint8_t* out, uint32_t length) {
        const uint32_t count = std::min(length, available - moved);
        if (count > 0 && oversize)
            std::memset(out, 0, count);
        else if (count > 0)
            std::memcpy(out, data.data() + moved, count);
        moved += count;
        if (moved == available) {
            stage = Stage::Status;
            data.clear();
            data.shrink_to_fit();
        }
        return Result{ERROR_SUCCESS, count};
    }

    Result giveCsw(uint8_t* out, uint32_t length) {
        // Too small for the wrapper: refused, the CSW stays pending.
        if (length < kCswLength)
            return failed(ERROR_INSUFFICIENT_BUFFER);
        uint32_t signature = kCswSignature;
        // Fault counts are spent only past the size check, so a read refused as too small uses
        // none.
        if (wrongSignatures > 0) {
            --wrongSignatures;
            signature = kBadCswSignature;
        }
        uint32_t echoed = tag;
        if (wrongTags > 0) {
            --wrongTags;
            ++echoed;
        }
        uint8_t csw[kCswLength];
        putLe32(csw, signature);
        putLe32(csw + 4, echoed);
        putLe32(csw + 8, residue);
        csw[12] = status;
        uint32_t sent = kCswLength;
        if (shortCsws > 0) {
            --shortCsws;
            sent = std::min(shortCswBytes, kCswLength);
        }
        // Comes last and so overrides the signature, tag and length chosen above, though their
        // counts have been spent too.
        if (givenCsws > 0) {
            --givenCsws;
            sent = std::min(static_cast<uint32_t>(givenCsw.size()), kCswLength);
            if (sent > 0)
                std::memcpy(csw, givenCsw.data(), sent);
            // The tag occupies bytes 4 to 7, so it is echoed only when at least 8 bytes are sent.
            if (givenCswEchoesTag && sent >= 8)
                putLe32(csw + 4, tag);
        }
        std::memcpy(out, csw, sent);
        // A short or forged CSW ends the exchange as well; the host cannot fetch it again.
        stage = Stage::Idle;
        return Result{ERROR_SUCCESS, sent};
    }

    Result write(VirtualController& controller, const uint8_t* bytes, uint32_t length, bool& started) {
        if (failTransfers > 0 && failPipe != kPipeIn) {
            --failTransfers;
            return failed(failError);
        }
        if (stallStages > 0 && stage == Stage::DataOut && !outHalted) {
            --stallStages;
            const uint32_t taken = std::min(length, stallAfter > moved ? stallAfter - moved : 0);
            takeDataOut(controller, bytes, taken);
            halt(kPipeOut);
            return Result{ERROR_GEN_FAILURE, taken};
        }
        if (failStages > 0 && stage == Stage::DataOut && !outHalted) {
            --failStages;
            const Result partial = takeDataOut(controller, bytes, std::min(length, failMovedFirst));
            return Result{failStageError, partial.transferred};
        }
        if (outHalted)
            return failed(ERROR_GEN_FAILURE);
        if (stage == Stage::Idle)
            return takeCbw(controller, bytes, length, started);
        if (stage == Stage::DataOut)
            return takeDataOut(controller, bytes, length);
        // The host may not write while the device has data or status to send.
        halt(kPipeOut);
        return failed(ERROR_GEN_FAILURE);
    }

    Result read(uint8_t* out, uint32_t length) {
        if (failTransfers > 0 && failPipe != kPipeOut) {
            --failTransfers;
            return failed(failError);
        }
        if (stallStages > 0 && stage == Stage::DataIn && !inHalted) {
            --stallStages;
            const Result partial = giveDataIn(out, std::min(length, stallAfter > moved ? stallAfter - moved : 0));
            halt(kPipeIn);
            return Result{ERROR_GEN_FAILURE, partial.transferred};
        }
        if (failStages > 0 && stage == Stage::DataIn && !inHalted) {
            --failStages;
            const Result partial = giveDataIn(out, std::min(length, failMovedFirst));
            return Result{failStageError, partial.transferred};
        }
        if (inHalted)
            return failed(ERROR_GEN_FAILURE);
        if (stage == Stage::DataIn)
            return giveDataIn(out, length);
        if (stage == Stage::Status)
            return giveCsw(out, length);
        // Nothing to send before a CBW or while data-out bytes are due.
        halt(kPipeIn);
        return failed(ERROR_GEN_FAILURE);
    }

    // Whether the device takes that queued transfer now. A queued read waits
    // while the device has nothing to send; whatever ends it (a halt, a
    // planned failure, the device gone) takes it.
    bool ready(const Job& job, VirtualController& controller) const {
        if (job.pipe == kPipeOut || job.waited)
            return true;
        return stage == Stage::DataIn || stage == Stage::Status || inHalted || controller.removed() ||
               (failTransfers > 0 && failPipe != kPipeOut);
    }

    void note(const Job& job, const Result& result, Clock::time_point start, Clock::time_point end, bool cancelled) {
        if (recording)
            record.push_back(TransferRecord{job.pipe, job.length, result.transferred, result.ok(), job.queued, start,
                                            end, cancelled});
    }

    // The device carries the transfer out; it is booked on the bus behind the
    // device's last one, whose completion latency it shares when the host
    // queued it before that one completed.
    void take(Job& job, VirtualController& controller) {
        job.phase = Job::Phase::Taken;
        if (controller.removed()) {
            job.result = failed(kGoneUsbError);
            return;
        }
        if (vanishesNow()) {
            controller.removeNow();
            job.result = failed(kGoneUsbError);
            return;
        }
        bool started = false;
        Result result =
            job.pipe == kPipeOut ? write(controller, job.data, job.length, started) : read(job.data, job.length);
        Bus& bus = Bus::shared();
        if (started)
            bus.command();
        const Bus::Ahead ahead{last, undelivered > 0};
        last = bus.book(result.transferred, &ahead);
        job.done = last.done;
        job.counted = true;
        ++undelivered;
        // The device may vanish at the very command this transfer started.
        if (result.ok() && job.pipe == kPipeOut && controller.removed())
            result = failed(kGoneUsbError);
        job.result = result;
        const bool timed = last.done != Clock::time_point{};
        const auto now = Clock::now();
        note(job, result, timed ? last.wireStart : now, timed ? last.done : now, false);
    }

    // Takes what the device can take, pipe by pipe in queue order; a transfer
    // taken on one pipe may let the other's go on.
    void pump(VirtualController& controller) {
        bool progress = true;
        bool any = false;
        while (progress) {
            progress = false;
            for (auto* jobs : {&outJobs, &inJobs}) {
                while (!jobs->empty()) {
                    Job& job = *jobs->front();
                    if (job.phase == Job::Phase::Waiting) {
                        if (Clock::now() >= job.expires) {
                            // The host gave up on it; the device saw NAKs only.
                            job.result = failed(ERROR_SEM_TIMEOUT);
                            job.phase = Job::Phase::Completed;
                            note(job, job.result, Clock::now(), Clock::now(), false);
                        } else if (ready(job, controller)) {
                            take(job, controller);
                        } else {
                            break;
                        }
                    }
                    jobs->pop_front();
                    progress = any = true;
                }
            }
        }
        if (any)
            changed.notify_all();
    }

    void deliver(Job& job) {
        if (job.phase != Job::Phase::Taken)
            return;
        job.phase = Job::Phase::Completed;
        if (job.counted) {
            job.counted = false;
            --undelivered;
        }
    }
};

BulkOnlyFace::BulkOnlyFace(std::shared_ptr<VirtualController> controller, uint16_t maxPacketSize)
    : controller_(std::move(controller)), maxPacketSize_(maxPacketSize), state_(std::make_shared<State>()) {}

BulkOnlyFace::Transfer::Transfer(BulkOnlyFace& face, std::shared_ptr<Job> job, Result refusal)
    : controller_(face.controller_), state_(face.state_), job_(std::move(job)), refusal_(refusal) {}

BulkOnlyFace::Transfer::~Transfer() {
    if (!job_)
        return;
    cancel();
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->deliver(*job_);
}

bool BulkOnlyFace::Transfer::wait(Clock::time_point deadline) {
    if (!job_)
        return true;
    std::unique_lock<std::mutex> lock(state_->mutex);
    for (;;) {
        state_->pump(*controller_);
        const auto now = Clock::now();
        if (job_->phase == Job::Phase::Completed)
            return true;
        if (job_->phase == Job::Phase::Taken) {
            if (job_->done <= now) {
                state_->deliver(*job_);
                return true;
            }
            if (deadline <= now)
                return false;
            const auto until = std::min(job_->done, deadline);
            lock.unlock();
            Bus::waitUntil(until);
            lock.lock();
            continue;
        }
        if (deadline <= now)
            return false;
        // A controller that is detached says nothing to the face: look again now and then.
        const auto look = now + std::chrono::milliseconds(10);
        state_->changed.wait_until(lock, std::min({deadline, job_->expires, look}));
    }
}

void BulkOnlyFace::Transfer::cancel() {
    if (!job_)
        return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (job_->phase != Job::Phase::Waiting)
        return;
    job_->result = failed(ERROR_OPERATION_ABORTED);
    job_->phase = Job::Phase::Completed;
    const auto now = Clock::now();
    state_->note(*job_, job_->result, now, now, true);
    auto& jobs = job_->pipe == kPipeOut ? state_->outJobs : state_->inJobs;
    jobs.erase(std::remove(jobs.begin(), jobs.end(), job_), jobs.end());
    // What was queued behind it may go on.
    state_->pump(*controller_);
    state_->changed.notify_all();
}

bool BulkOnlyFace::Transfer::completed() const {
    if (!job_)
        return true;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return job_->phase == Job::Phase::Completed || (job_->phase == Job::Phase::Taken && job_->done <= Clock::now());
}

Result BulkOnlyFace::Transfer::result() const {
    if (!job_)
        return refusal_;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return job_->result;
}

std::unique_ptr<BulkOnlyFace::Transfer> BulkOnlyFace::queue(uint8_t pipe, uint8_t* data, uint32_t length, bool waited,
                                                            std::chrono::milliseconds timeout) {
    auto refuse = [this](DWORD error) {
        return std::unique_ptr<Transfer>(new Transfer(*this, nullptr, failed(error)));
    };
    if (controller_->removed())
        return refuse(kGoneUsbError);
    if ((pipe != kPipeOut && pipe != kPipeIn) || (data == nullptr && length != 0))
        return refuse(ERROR_INVALID_PARAMETER);
    auto job = std::make_shared<Transfer::Job>();
    job->pipe = pipe;
    job->data = data;
    job->length = length;
    job->waited = waited;
    job->queued = Clock::now();
    job->expires = timeout.count() > 0 ? job->queued + timeout : Clock::time_point::max();
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        (pipe == kPipeOut ? state_->outJobs : state_->inJobs).push_back(job);
        state_->pump(*controller_);
    }
    return std::unique_ptr<Transfer>(new Transfer(*this, std::move(job), Result{}));
}

Result BulkOnlyFace::wait(std::unique_ptr<Transfer> transfer) {
    transfer->wait(Clock::time_point::max());
    return transfer->result();
}

Result BulkOnlyFace::write(uint8_t pipe, const uint8_t* data, uint32_t length) {
    if (pipe != kPipeOut && !controller_->removed())
        return failed(ERROR_INVALID_PARAMETER);
    // The device only reads the bytes of a write.
    return wait(queue(pipe, const_cast<uint8_t*>(data), length, true, std::chrono::milliseconds(0)));
}

Result BulkOnlyFace::read(uint8_t pipe, uint8_t* data, uint32_t length) {
    if (pipe != kPipeIn && !controller_->removed())
        return failed(ERROR_INVALID_PARAMETER);
    return wait(queue(pipe, data, length, true, std::chrono::milliseconds(0)));
}

std::unique_ptr<BulkOnlyFace::Transfer> BulkOnlyFace::submit(uint8_t pipe, uint8_t* data, uint32_t length,
                                                             std::chrono::milliseconds timeout) {
    return queue(pipe, data, length, false, timeout);
}

void BulkOnlyFace::recordTransfers(bool on) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->recording = on;
    // Cleared when switching off too, so fetch transfers() before that.
    state_->record.clear();
}

std::vector<BulkOnlyFace::TransferRecord> BulkOnlyFace::transfers() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->record;
}

bool BulkOnlyFace::clearHalt(uint8_t pipe) {
    if (pipe != kPipeOut && pipe != kPipeIn)
        return false;
    std::lock_guard<std::mutex> lock(state_->mutex);
    (pipe == kPipeOut ? state_->outHalted : state_->inHalted) = false;
    state_->pump(*controller_);
    return true;
}

bool BulkOnlyFace::halted(uint8_t pipe) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (pipe == kPipeOut)
        return state_->outHalted;
    if (pipe == kPipeIn)
        return state_->inHalted;
    return false;
}

// A new count replaces the old one, and 0 or less disarms the fault.
void BulkOnlyFace::wrongCswTag(int count) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->wrongTags = std::max(count, 0);
}

void BulkOnlyFace::wrongCswSignature(int count) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->wrongSignatures = std::max(count, 0);
}

void BulkOnlyFace::stall(uint8_t pipe) {
    if (pipe != kPipeOut && pipe != kPipeIn)
        return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->halt(pipe);
    state_->pump(*controller_); // a queued read meets the stall
}

void BulkOnlyFace::failNextTransfers(int count, DWORD error, uint8_t pipe) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A "failure" with code 0 would look like success without effect.
    state_->failTransfers = error == ERROR_SUCCESS ? 0 : std::max(count, 0);
    state_->failError = error;
    state_->failPipe = pipe;
    state_->pump(*controller_);
}

void BulkOnlyFace::stallDataStage(int count, uint32_t afterBytes) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stallStages = std::max(count, 0);
    state_->stallAfter = afterBytes;
}

void BulkOnlyFace::shortDataIn(int count, uint32_t bytes) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->shortDataIns = std::max(count, 0);
    state_->shortDataInBytes = bytes;
}

void BulkOnlyFace::shortCsw(int count, uint32_t bytes) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->shortCsws = std::max(count, 0);
    state_->shortCswBytes = bytes;
}

void BulkOnlyFace::cswWith(int count, std::vector<uint8_t> bytes, bool echoTag) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->givenCsws = std::max(count, 0);
    state_->givenCsw = std::move(bytes);
    state_->givenCswEchoesTag = echoTag;
}

// Holds one point at a time, used up by the first transfer that meets it.
void BulkOnlyFace::vanishAt(Vanish point) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->vanish = point;
}

// Counts only transfers in a data stage on a pipe that is not halted; wrappers pass and leave the
// count alone.
void BulkOnlyFace::failDataStageTransfers(int count, DWORD error, uint32_t movedFirst) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->failStages = error == ERROR_SUCCESS ? 0 : std::max(count, 0);
    state_->failStageError = error;
    state_->failMovedFirst = movedFirst;
}

} // namespace sim
