// The packet loop shared by the command families that move more than one
// data phase: each packet is tried three times, a packet that still fails
// ends the transfer with the retry line, and the host's window is served
// between packets once a transfer runs long.
#pragma once

#include "vellin/engine/Protocolcmds.h"

#include <cstdint>

// One packet attempt: the length the step that decides success reported.
using TPacketStep = int (*)(TProtocolCmd& engine, void* lpContext, uint32_t u32Offset, uint8_t* lpPart, int iPacket);

void LogRetryFail(const char* lpszBufferName, int iPacketCount, int iPacket, int iReported, const void* lpBuffer,
                  int iOffset);

// Splits `size` bytes into packets of at most `packet` bytes, each tried up
// to three times; the bytes moved before the first packet that failed.
int RunPacketLoop(TProtocolCmd& engine, int iSize, int iPacketMax, uint8_t* lpBuffer, const char* lpszBufferName,
                  TPacketStep step, void* lpContext);
