/*
 * VantroDev.h - the device library: lists the USB-serial bridges, serial
 * ports and remote ports a hub may sit behind, opens one, and carries its
 * bytes. libVantroDll_1_X_X uses it for every device call; front ends (the
 * client, the Python package, the dashboard) use the same library, so that
 * one process holds one device layer.
 *
 * Conventions:
 *   - Every call returns a VDEV_STATUS: VDEV_OK (0) on success, otherwise a
 *     status numbered as the FTDI D2XX library numbers its own.
 *   - Reads and writes return once the whole count is done or the time-out
 *     set with VDevSetTimeouts has elapsed, with the count done; a short
 *     count with VDEV_OK means the time-out elapsed. Time-outs are
 *     milliseconds; 0 means "what can be done at once". A fresh port has
 *     both at VDEV_FRESH_TIMEOUT_MS.
 *   - A listing is a snapshot: it reads VANTRO_BACKENDS and
 *     VANTRO_SERIAL_PORTS afresh and never changes afterwards, so another
 *     thread's listing cannot move an index under this one.
 *   - Handles are opaque and stay invalid for ever once closed. One port is
 *     used by one thread at a time (the caller serialises); different ports
 *     and listings are independent.
 *   - Nothing here starts a thread, logs, or keeps a pointer to the
 *     caller's memory after a call returns.
 */
#ifndef VANTRO_DEV_H
#define VANTRO_DEV_H

#include <stdint.h>

#if defined(_WIN32) && !defined(VANTRO_STATIC) && !defined(VANTRO_BUILD_DEV) && !defined(VANTRO_BUILD_DLL)
#  define VDEV_API __declspec(dllimport)
#elif defined(_WIN32) && defined(VANTRO_BUILD_DEV)
#  define VDEV_API __declspec(dllexport)
#elif defined(__GNUC__)
#  define VDEV_API __attribute__((visibility("default")))
#else
#  define VDEV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t VDEV_STATUS;

/* Statuses, with the numbers of FTDI's D2XX library. */
#define VDEV_OK                   0u
#define VDEV_INVALID_HANDLE       1u
#define VDEV_DEVICE_NOT_FOUND     2u
#define VDEV_DEVICE_NOT_OPENED    3u
#define VDEV_IO_ERROR             4u
#define VDEV_INSUFFICIENT_RESOURCES 5u
#define VDEV_INVALID_PARAMETER    6u
#define VDEV_NOT_SUPPORTED        17u
#define VDEV_OTHER_ERROR          18u

#define VDEV_FRESH_TIMEOUT_MS     0xFFFFFFFFu

/* VDevPurge masks. */
#define VDEV_PURGE_RX 1u
#define VDEV_PURGE_TX 2u

/* Flow control, as D2XX numbers it. */
#define VDEV_FLOW_NONE     0x0000u
#define VDEV_FLOW_RTS_CTS  0x0100u
#define VDEV_FLOW_DTR_DSR  0x0200u
#define VDEV_FLOW_XON_XOFF 0x0400u

/* Node flags. */
#define VDEV_FLAGS_OPENED 1u

typedef struct VDEV_LIST_REC  *VDEV_LIST;   /* a listing (snapshot) */
typedef struct VDEV_PORT_REC  *VDEV_HANDLE; /* an open port */
typedef struct VDEV_LOCK_REC  *VDEV_NAMED_LOCK;
typedef struct VDEV_MUTEX_REC *VDEV_MUTEX;

/* One entry of a listing in the shape of D2XX's FT_DEVICE_LIST_INFO_NODE. */
typedef struct VDEV_NODE {
  uint32_t flags;          /* VDEV_FLAGS_OPENED when this process holds it */
  uint32_t type;
  uint32_t id;             /* vendor ID << 16 | product ID */
  uint32_t locId;          /* USB bus << 16 | address, 0 when not USB */
  char serialNumber[16];
  char description[64];
  void *handle;            /* non-null when this process holds it */
} VDEV_NODE;

/* What a front end shows of an entry. All texts NUL-terminated, cut to fit. */
typedef struct VDEV_INFO {
  uint32_t id;
  uint32_t flags;
  uint32_t usbBus;         /* 0 when the entry is not a USB device */
  uint32_t usbAddress;
  char backend[16];        /* "serial", "usb", "net" (Windows: "serial", "d2xx") */
  char place[1024];        /* path, URL (tcp://, rfc2217://) or bus:address */
  char serialNumber[64];
  char description[64];
} VDEV_INFO;

/* Why an entry cannot be opened, as far as this process can see. */
#define VDEV_PROBLEM_NONE               0u /* opens here: nothing found against it */
#define VDEV_PROBLEM_GONE               1u /* the path or device is not there */
#define VDEV_PROBLEM_PERMISSION         2u /* access denied: see owner, group, mode, fix */
#define VDEV_PROBLEM_BUSY               3u /* held by another program: see holderPid */
#define VDEV_PROBLEM_LATENCY            4u /* latency attribute neither right nor writable */
#define VDEV_PROBLEM_REMOTE_REFUSED     5u /* the server refused the connection */
#define VDEV_PROBLEM_REMOTE_UNREACHABLE 6u /* no answer, no route, or the name does not resolve */
#define VDEV_PROBLEM_OTHER_DESCRIPTION  7u /* another device than the one asked for */
#define VDEV_PROBLEM_CANNOT_OPEN        8u /* another reason, in detail */
/* The server takes the connection, then closes it: */
#define VDEV_PROBLEM_REMOTE_BUSY        9u /* saying the port is in use (serverSaid) */
#define VDEV_PROBLEM_REMOTE_CLOSED     10u /* without a word */
#define VDEV_PROBLEM_REMOTE_REJECTED   11u /* saying another reason (serverSaid) */

typedef struct VDEV_DIAGNOSIS {
  uint32_t problem;        /* VDEV_PROBLEM_* */
  uint32_t ownerUid;       /* PERMISSION: the port's owner, group and mode */
  uint32_t groupGid;
  uint32_t mode;
  int32_t  holderPid;      /* BUSY: the holder's process id, 0 when unknown */
  char problemName[32];    /* "gone", "permission-denied", "busy-flock",
                              "remote-refused", "remote-busy", ... */
  char owner[64];          /* PERMISSION: user and group names */
  char group[64];
  char holderProgram[64];  /* BUSY: the holder's program name */
  char detail[512];        /* one line for people */
  char fix[512];           /* what to do, or empty */
  char serverSaid[192];    /* REMOTE_*: what the server wrote, control bytes and
                              non-ASCII as \xNN, cut with "..."; or empty */
} VDEV_DIAGNOSIS;

/* Version of the device library, a constant text. */
VDEV_API const char *VDevGetLibraryVersion(void);

/* ---- listing ---- */

/* Lists the devices of the enabled backends (VANTRO_BACKENDS; default: the
 * system's defaults), in the fixed backend order; one bridge is one entry.
 * *list receives the snapshot (free it with VDevListFree) and *count its
 * length. A malformed setting fails with VDEV_INVALID_PARAMETER. */
VDEV_API VDEV_STATUS VDevListCreate(VDEV_LIST *list, uint32_t *count);
/* Copies at most *count nodes; *count receives the number copied. */
VDEV_API VDEV_STATUS VDevListGetNodes(VDEV_LIST list, VDEV_NODE *nodes, uint32_t *count);
/* Entry `index`: `size` is the caller's sizeof(VDEV_INFO) (a shorter, older
 * record is filled as far as it reaches). */
VDEV_API VDEV_STATUS VDevListGetInfo(VDEV_LIST list, uint32_t index, VDEV_INFO *info, uint32_t size);
/* Opens entry `index`: fresh time-outs, no flow control, nothing queued from
 * before. VDEV_DEVICE_NOT_OPENED when it is held (by this process, another
 * one, or through another backend's view of the same bridge),
 * VDEV_DEVICE_NOT_FOUND when it is gone. Remote entries of one listing share
 * one open bound, whatever their number. */
VDEV_API VDEV_STATUS VDevListOpen(VDEV_LIST list, uint32_t index, VDEV_HANDLE *handle);
/* Looks at entry `index` from outside and tells why an open may fail. A
 * remote port gets one connection of its own, which sends nothing: at most
 * 1 s to connect and 0.5 s to see what the server writes and whether it
 * closes, out of the listing's open bound. */
VDEV_API VDEV_STATUS VDevListDiagnose(VDEV_LIST list, uint32_t index, VDEV_DIAGNOSIS *diagnosis, uint32_t size);
VDEV_API void        VDevListFree(VDEV_LIST list);

/* ---- an open port ---- */

VDEV_API VDEV_STATUS VDevClose(VDEV_HANDLE handle);
VDEV_API VDEV_STATUS VDevRead(VDEV_HANDLE handle, void *buffer, uint32_t count, uint32_t *done);
VDEV_API VDEV_STATUS VDevWrite(VDEV_HANDLE handle, const void *buffer, uint32_t count, uint32_t *done);
/* Writes the pieces in order as one transfer (one system call where the
 * transport allows): a command's header and payload reach the device
 * together. *done counts the bytes of all pieces that went out. */
typedef struct VDEV_PIECE { const void *data; uint32_t size; } VDEV_PIECE;
VDEV_API VDEV_STATUS VDevWritePieces(VDEV_HANDLE handle, const VDEV_PIECE *pieces, uint32_t n, uint32_t *done);
VDEV_API VDEV_STATUS VDevSetTimeouts(VDEV_HANDLE handle, uint32_t readMs, uint32_t writeMs);
/* Drops what has arrived and no read took (VDEV_PURGE_RX), what is not sent
 * yet (VDEV_PURGE_TX), or both. */
VDEV_API VDEV_STATUS VDevPurge(VDEV_HANDLE handle, uint32_t mask);
/* Bytes that have arrived and that the port holds already, without asking
 * the system (no system call): what a read would return at once from the
 * port's own buffer. */
VDEV_API VDEV_STATUS VDevGetBuffered(VDEV_HANDLE handle, uint32_t *bytes);
/* A descriptor to wait on the port with poll(2) beside other descriptors:
 * readable when a read may find bytes, writable when a write may move some.
 * It may wake with nothing for the caller (a remote port's own traffic),
 * and bytes the port holds already (VDevGetBuffered) wake nothing: read
 * those first, with a read time-out of 0. The port keeps the descriptor:
 * never read, write, or close it; it is void after VDevClose. *fd receives
 * -1 and the call VDEV_NOT_SUPPORTED for a port without one (the usb
 * backend's, every Windows port). */
VDEV_API VDEV_STATUS VDevGetWaitDescriptor(VDEV_HANDLE handle, int32_t *fd);
VDEV_API VDEV_STATUS VDevSetLatencyTimer(VDEV_HANDLE handle, uint8_t ms);
VDEV_API VDEV_STATUS VDevSetFlowControl(VDEV_HANDLE handle, uint16_t flow, uint8_t xon, uint8_t xoff);

/* ---- locks ---- */

/* A lock shared between processes by name (letters, digits, '_', '-', '.',
 * not first '.', at most 201 bytes). A holder that ends, even killed, does
 * not leave it held. Null on failure. */
VDEV_API VDEV_NAMED_LOCK VDevNamedLockOpen(const char *name);
/* 1 when the calling thread now holds it, 0 after `ms` without it. */
VDEV_API int32_t VDevNamedLockWait(VDEV_NAMED_LOCK lock, uint32_t ms);
VDEV_API int32_t VDevNamedLockRelease(VDEV_NAMED_LOCK lock);
VDEV_API void    VDevNamedLockClose(VDEV_NAMED_LOCK lock);

/* A lock within the process, held by a thread, waits bounded in ms and
 * served in the order asked. Null when it cannot be made. */
VDEV_API VDEV_MUTEX VDevMutexCreate(void);
/* 1 when the calling thread now holds it; 0 after `ms` without it, and at
 * once when the calling thread holds it already. */
VDEV_API int32_t VDevMutexWait(VDEV_MUTEX mutex, uint32_t ms);
/* 1 when released; 0 when the calling thread did not hold it. */
VDEV_API int32_t VDevMutexRelease(VDEV_MUTEX mutex);
VDEV_API void    VDevMutexDestroy(VDEV_MUTEX mutex);

#ifdef __cplusplus
}
#endif

#endif /* VANTRO_DEV_H */
