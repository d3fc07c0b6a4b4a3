/*
 * Plays the device's end of the USB bulk-only mass storage protocol in front of a
 * VirtualController. A command wrapper (CBW) arrives on the out pipe, data may follow in either
 * direction, and a status wrapper (CSW) on the in pipe closes the exchange. The face's write and
 * read pass each transfer to State under its mutex, then account it on the shared Bus and record
 * it with the mutex released. Faults are armed beforehand in the same State and used up by later
 * transfers. A stalled pipe refuses transfers until clearHalt.
 */
#include "sim/BulkOnly.h"

#include "sim/Bus.h"

#include <algorithm>
#include <array>
#include <cstring>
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

} // namespace

// The methods do not lock; BulkOnlyFace must hold the mutex around each of them. Keeping protocol
// and faults together lets one lock make a transfer and the fault it uses up a single step.
struct BulkOnlyFace::State {
    // Idle leads to DataOut, DataIn or, without data, straight to Status. Handing over the CSW
    // leads back to Idle, and so does any halt.
    enum class Stage { Idle, DataOut, DataIn, Status };

    std::mutex mutex; // guards everything below
    Stage stage = Stage::Idle;
    bool outHalted = false;
    bool inHalted = false;

    // The exchange in progress.
    uint32_t tag = 0;
    // The length of the data stage as the host stated it in the CBW; moved never exceeds it.
    uint32_t announced = 0;
    // Kept because a data-out command runs only after its last byte has arrived, long after the
    // CBW is gone.
    std::array<uint8_t, 16> cdb{};
    std::vector<uint8_t> data; // data-in bytes to deliver or data-out bytes collected
    uint32_t moved = 0;        // bytes of the data stage moved so far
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
        // The length is tested first, so a short or null buffer is never read. Byte 14 is the
        // command block's length, which may be 1 to 16.
        if (length != kCbwLength || le32(cbw) != kCbwSignature || cbw[14] < 1 || cbw[14] > 16) {
            // A device that cannot make sense of a CBW stalls both pipes.
            halt(kPipeOut);
            halt(kPipeIn);
            return failed(ERROR_GEN_FAILURE);
        }
        std::array<uint8_t, 16> block;
        // Offset 15 plus 16 bytes is exactly the end of the 31-byte CBW, so the whole field is
        // copied whatever length byte 14 states.
        std::memcpy(block.data(), cbw + 15, block.size());
        const DWORD planned = controller.takePlannedFailure(block[0] == kInquiry ? 0 : block[6]);
        // Tested ahead of the planned code, so a controller that is gone is reported as gone even
        // if a failure was due as well.
        if (controller.removed())
            return failed(kGoneUsbError);
        if (planned != ERROR_SUCCESS)
            return failed(planned);

        // From here on the command counts: the caller books it on the Bus. The refusals above
        // leave the flag false.
        started = true;
        tag = le32(cbw + 4);
        announced = le32(cbw + 8);
        cdb = block;
        moved = 0;
        // A stage of exactly 1,048,576 bytes is still buffered; one byte more is only counted.
        oversize = announced > kLargestBufferedStage;
        data.clear();
        if (announced == 0) {
            finish(controller.execute(cdb.data(), Direction::None, nullptr, 0));
        } else if (cbw[12] & 0x80) {
            // This result stands for an oversize stage, whose command is never executed. Bit 7 of
            // byte 12 means data towards the host.
            Result run = failed(ERROR_INVALID_PARAMETER);
            if (!oversize) {
                data.assign(announced, 0);
                run = controller.execute(cdb.data(), Direction::In, data.data(), announced);
            }
            // A failed command still fills the stage it announced, with zeros.
            if (!run.ok())
                std::fill(data.begin(), data.end(), 0);
            // Not finish(), which would drop the data before the host has read it. Status and
            // residue are fixed now and sent after the data.
            settle(run);
            stage = Stage::DataIn;
        } else {
            if (!oversize)
                data.reserve(announced);
            stage = Stage::DataOut;
        }
        // The wrapper itself was accepted, so the transfer succeeds even if the command failed.
        // The host learns of that from the CSW.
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
        // A read larger than what is left ends short: 64 bytes remaining and 512 asked for give
        // 64, and the CSW needs a read of its own.
        const uint32_t count = std::min(length, announced - moved);
        if (count > 0 && oversize)
            std::memset(out, 0, count);
        else if (count > 0)
            std::memcpy(out, data.data() + moved, count);
        moved += count;
        if (moved == announced) {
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
        // An armed failure comes before everything else and leaves stage and halts unchanged, so
        // the same write can be repeated. A failPipe of 0 passes this test and the one in read().
        if (failTransfers > 0 && failPipe != kPipeIn) {
            --failTransfers;
            return failed(failError);
        }
        if (failStages > 0 && stage == Stage::DataOut && !outHalted) {
            --failStages;
            // The first bytes really move. With failMovedFirst at 512, a 4096-byte write collects
            // 512 and reports the error with 512 transferred. If those bytes complete the stage,
            // the command runs.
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
        // The delivered part counts as moved, so a later read continues behind it.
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
};

BulkOnlyFace::BulkOnlyFace(std::shared_ptr<VirtualController> controller, uint16_t maxPacketSize)
    : controller_(std::move(controller)), maxPacketSize_(maxPacketSize), state_(std::make_shared<State>()) {}

// The bus is accounted outside the face's lock: a timed bus must not hold up
// other calls on this device.
Result BulkOnlyFace::write(uint8_t pipe, const uint8_t* data, uint32_t length) {
    if (controller_->removed())
        return failed(kGoneUsbError);
    if (pipe != kPipeOut || (data == nullptr && length != 0))
        return failed(ERROR_INVALID_PARAMETER);
    const auto start = std::chrono::steady_clock::now();
    Result result;
    bool started = false;
    bool vanish = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        vanish = state_->vanishesNow();
        if (!vanish)
            result = state_->write(*controller_, data, length, started);
    }
    // The controller is removed after the state lock is released, and this transfer is neither
    // booked on the Bus nor recorded.
    if (vanish) {
        controller_->removeNow();
        return failed(kGoneUsbError);
    }
    if (started)
        Bus::shared().command();
    // Failed transfers are booked too, with the bytes they moved before the error.
    Bus::shared().transfer(result.transferred);
    // The device may vanish at the very command this transfer started.
    if (result.ok() && controller_->removed())
        result = failed(kGoneUsbError);
    // note() takes the same non-recursive mutex, so calling it with the lock held would deadlock.
    note(pipe, length, result, start);
    return result;
}

Result BulkOnlyFace::read(uint8_t pipe, uint8_t* data, uint32_t length) {
    if (controller_->removed())
        return failed(kGoneUsbError);
    if (pipe != kPipeIn || (data == nullptr && length != 0))
        return failed(ERROR_INVALID_PARAMETER);
    const auto start = std::chrono::steady_clock::now();
    Result result;
    bool vanish = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        vanish = state_->vanishesNow();
        if (!vanish)
            result = state_->read(data, length);
    }
    if (vanish) {
        controller_->removeNow();
        return failed(kGoneUsbError);
    }
    Bus::shared().transfer(result.transferred);
    note(pipe, length, result, start);
    return result;
}

// The end time is taken here, so a record spans the Bus accounting as well as the transfer.
void BulkOnlyFace::note(uint8_t pipe, uint32_t length, const Result& result,
                        std::chrono::steady_clock::time_point start) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->recording)
        state_->record.push_back(
            TransferRecord{pipe, length, result.transferred, result.ok(), start, std::chrono::steady_clock::now()});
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

// Only the flag is reset, since the halt already put the stage back to Idle. After a refused CBW
// both pipes need clearing.
bool BulkOnlyFace::clearHalt(uint8_t pipe) {
    if (pipe != kPipeOut && pipe != kPipeIn)
        return false;
    std::lock_guard<std::mutex> lock(state_->mutex);
    (pipe == kPipeOut ? state_->outHalted : state_->inHalted) = false;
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

// Acts at once, not at the next transfer, and abandons an exchange in progress.
void BulkOnlyFace::stall(uint8_t pipe) {
    if (pipe != kPipeOut && pipe != kPipeIn)
        return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->halt(pipe);
}

void BulkOnlyFace::failNextTransfers(int count, DWORD error, uint8_t pipe) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A "failure" with code 0 would look like success without effect.
    state_->failTransfers = error == ERROR_SUCCESS ? 0 : std::max(count, 0);
    state_->failError = error;
    state_->failPipe = pipe;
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
