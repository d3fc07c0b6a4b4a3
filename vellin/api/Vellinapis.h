/* The exported interface of libvellin.so: plain C functions and packed
 * records that any host can use. Every value inside a command block or a
 * parameter block is big-endian; the bulk-only wrapper headers are
 * little-endian. */
#ifndef VELLIN_API_VELLINAPIS_H
#define VELLIN_API_VELLINAPIS_H

#include <stdint.h>

#ifdef __cplusplus
#define VELLIN_EXTERN_C extern "C"
#else
#define VELLIN_EXTERN_C
#endif
#define VELLIN_API VELLIN_EXTERN_C __attribute__((visibility("default")))

#endif
