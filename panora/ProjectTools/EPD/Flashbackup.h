// What an upgrade's backup says of where it belongs: the ".Bak.json" beside
// the raw ".Bak", written with the backup and read before a restore.
#pragma once

#include "panora/ProjectTools/EPD/Vellinbinding.h"

#include <cstdint>
#include <string>

namespace panora {

struct TBackupRecord {
    uint32_t u32PanelId = 0xFFFFFFFF;
    std::string stDevicePath;
    std::string stSignature; // the controller's four signature characters
    uint32_t u32FlashSize = 0;
    uint32_t u32LutAddress = 0;
    std::string stRegion;    // "fw" or "lut"
    uint32_t u32Address = 0; // where the backed-up bytes came from
    uint32_t u32Length = 0;
    uint32_t u32Crc = 0; // zlib's CRC-32 of the ".Bak"
    std::string stTime;  // ISO 8601, UTC
};

// "backup.Bak" -> "backup.Bak.json".
std::string BackupRecordPath(const std::string& backup);
// Written beside and renamed into place, 0644, flushed to the disk.
bool WriteBackupRecord(const std::string& path, const TBackupRecord& record);
// False with the reason when the file is missing, unreadable or lacks a field.
bool ReadBackupRecord(const std::string& path, TBackupRecord& record, std::string& error);
// The CRC-32 of a whole file; false when it cannot be read.
bool FileCRC32(const std::string& path, uint32_t& crc, uint64_t& size);
// The signature as up to four printable characters ('?' for any other byte but 0).
std::string SignatureText(const _TRSP_EPD_SYSTEM_INFO_DATA& info);
// "fw" or "lut" for a UFM_* mode.
const char* RegionName(uint32_t mode);

} // namespace panora
