// UpdateWorkerThread: one whole update — take the user's package file or download
// and unpack the newest one, read and check it, ask for provinces, write it into
// the device and tell the user the outcome in one message box. It reaches its
// host (window or command line) only through UpdateHost.
#pragma once

#include <string>

#include "config/build_config.h"
#include "package/update_package.h"
#include "session/update_host.h"
#include "text/reason.h"

namespace pelmora {

// Fixed waits of a run: after the inline download and after the archiver ended.
constexpr int kAfterDownloadWaitMs = 50;
constexpr int kAfterArchiverWaitMs = 500;

// The thread routine; returns 0 in every case. The host has cleared
// stopRequested and marked the worker as running before it starts it, with the
// device connected and the device link held by no other thread: the worker
// holds it (DeviceLink::BeginUse) until just before its last act,
// host.ClearWorkerThread(), which every path ends in.
int UpdateWorkerThread(UpdateHost& host);

// The reason a package of another maker is refused: both maker texts, so the
// owner can tell whose package it is. Front ends that check a package before
// the worker runs give the same reason.
Reason MakerMismatchReason(const UpdatePackage& package, const BuildConfig& config);

}  // namespace pelmora
