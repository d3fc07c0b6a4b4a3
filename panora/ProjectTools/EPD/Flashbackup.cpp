/*
 * Writes and reads the JSON record that ties a raw flash backup to its panel, region and checksum.
 * WriteBackupRecord stores the fields under fixed keys, and ReadBackupRecord fetches them by the
 * same keys through ReadU32 and ReadText, so a key must change on both sides at once. The reader
 * checks the form of the fields only and compares nothing with the backup or a panel.
 */
#include "panora/ProjectTools/EPD/Flashbackup.h"

#include "platform/Platform.h"

#include "panora/ProjectTools/EPD/TEDPNodeData.h"

#include "common/Buffertools.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace panora {

namespace {

constexpr int kRecordFormat = 1;

// A JSON number that is a whole 32-bit value, or false.
bool ReadU32(const QJsonObject& object, const char* key, uint32_t& value) {
    // A missing key yields an undefined value, so absence and a wrong type fail alike.
    const QJsonValue v = object.value(QLatin1String(key));
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    // The range is tested first because casting a negative or too large double to an integer is
    // undefined. 12.5 is cut to 12, differs from itself and is refused.
    if (d < 0 || d > 4294967295.0 || d != static_cast<double>(static_cast<uint64_t>(d)))
        return false;
    value = static_cast<uint32_t>(d);
    return true;
}

bool ReadText(const QJsonObject& object, const char* key, std::string& value) {
    const QJsonValue v = object.value(QLatin1String(key));
    if (!v.isString())
        return false;
    value = v.toString().toStdString();
    return true;
}

} // namespace

std::string BackupRecordPath(const std::string& backup) {
    return backup + ".json";
}

// Only the UFM_FW bit decides; every other mode is "lut". ReadBackupRecord accepts just these two
// words.
const char* RegionName(uint32_t mode) {
    return (mode & UFM_FW) ? "fw" : "lut";
}

std::string SignatureText(const _TRSP_EPD_SYSTEM_INFO_DATA& info) {
    // The fifth byte stays 0 and ends the text. A 0 among the four ends it earlier: the bytes 41
    // 42 00 43 give "AB".
    char text[5] = {};
    std::memcpy(text, &info.u32Signature, 4);
    for (char& c : text)
        if (c && (c < 0x20 || c > 0x7E))
            c = '?';
    return text;
}

bool FileCRC32(const std::string& path, uint32_t& crc, uint64_t& size) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::vector<char> block(1 << 16);
    crc = 0;
    size = 0;
    // The checksum is carried from block to block. The last read comes up short and ends the loop,
    // but its bytes still count: 150000 bytes arrive as 65536, 65536 and 18928.
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const std::streamsize n = in.gcount();
        crc = BufferCRC32(crc, block.data(), static_cast<uint32_t>(n));
        size += static_cast<uint64_t>(n);
    }
    // Reaching the end also sets the fail bit, so only bad() tells a read error from a normal
    // finish.
    return !in.bad();
}

bool WriteBackupRecord(const std::string& path, const TBackupRecord& record) {
    QJsonObject object;
    object["format"] = kRecordFormat;
    // A double holds every 32-bit value exactly: the default ID 0xFFFFFFFF is written as
    // 4294967295.
    object["panelId"] = static_cast<double>(record.u32PanelId);
    object["devicePath"] = QString::fromStdString(record.stDevicePath);
    object["signature"] = QString::fromStdString(record.stSignature);
    object["flashSize"] = static_cast<double>(record.u32FlashSize);
    object["lutAddress"] = static_cast<double>(record.u32LutAddress);
    object["region"] = QString::fromStdString(record.stRegion);
    object["address"] = static_cast<double>(record.u32Address);
    object["length"] = static_cast<double>(record.u32Length);
    object["crc32"] = static_cast<double>(record.u32Crc);
    object["time"] = record.stTime.empty() ? QDateTime::currentDateTimeUtc().toString(Qt::ISODate)
                                           : QString::fromStdString(record.stTime);
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);
    // Beside and renamed: a reader never sees half a record.
    return platform::writeFileAtomically(path, std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())),
                                         0644);
}

bool ReadBackupRecord(const std::string& path, TBackupRecord& record, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &parse);
    if (!document.isObject()) {
        error = path + " is not a backup record (" + parse.errorString().toStdString() + ")";
        return false;
    }
    const QJsonObject object = document.object();
    // Filled apart from the caller's record, which therefore stays untouched on failure.
    TBackupRecord r;
    // The chain stops at the first field that fails, so the error names one key even when several
    // are bad. An empty text passes for the path and the signature.
    const char* missing = nullptr;
    if (!ReadU32(object, "panelId", r.u32PanelId))
        missing = "panelId";
    else if (!ReadText(object, "devicePath", r.stDevicePath))
        missing = "devicePath";
    else if (!ReadText(object, "signature", r.stSignature))
        missing = "signature";
    else if (!ReadU32(object, "flashSize", r.u32FlashSize))
        missing = "flashSize";
    else if (!ReadU32(object, "lutAddress", r.u32LutAddress))
        missing = "lutAddress";
    else if (!ReadText(object, "region", r.stRegion) || (r.stRegion != "fw" && r.stRegion != "lut"))
        missing = "region";
    else if (!ReadU32(object, "address", r.u32Address))
        missing = "address";
    else if (!ReadU32(object, "length", r.u32Length))
        missing = "length";
    else if (!ReadU32(object, "crc32", r.u32Crc))
        missing = "crc32";
    if (missing) {
        error = path + " has no valid \"" + missing + "\"";
        return false;
    }
    // The time is optional: without it the field stays empty and the record is still accepted.
    ReadText(object, "time", r.stTime);
    record = r;
    return true;
}

} // namespace panora
