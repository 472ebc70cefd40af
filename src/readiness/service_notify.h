// SPDX-License-Identifier: Apache-2.0
// Telling a service manager that the server is ready, over the datagram
// socket that NOTIFY_SOCKET names: at once, or from a watcher process that
// waits until the server listens on its ports.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "error.h"
#include "readiness/readiness_config.h"

namespace launcher::process {

// True when NOTIFY_SOCKET is set and not empty.
bool ServiceManagerListens();

// Sends `message` (such as "READY=1") to the socket NOTIFY_SOCKET names:
// a path, or an abstract name written with a leading "@". Never blocks for
// long: a message the manager's full queue keeps out is dropped.
Error NotifyServiceManager(std::string_view message);

// For `run`, as it begins, where a service manager listens: its start may
// take as long as ready.timeout (its default without the key), and no
// longer, whatever the unit's own start timeout, which then need cover
// only the launcher's first steps. The watcher stretches it once more when
// it begins to wait.
void ExtendStartTimeout(const ReadinessConfig& config);

// For `run`, just before the server's exec: where a service manager
// listens, READY=1 goes to it now when no port is configured (the launcher
// log is not written in the foreground, so only ports count here), and
// otherwise from a watcher that waits for the server's own listening
// sockets. The watcher is no child of the server, which would
// not reap it: it runs on its own with its descriptors on /dev/null, and
// ends when the server is ready (after READY=1), when it ends, or at the
// timeout (after a STATUS= line that says so). No send blocks: a message
// that cannot be sent at once, or within a moment when the manager's queue
// is full, is dropped, and a watcher that cannot be started is told to the
// manager in a STATUS= line; either way the server starts all the same.
// `server` is the process that is or becomes the server: this one, or the
// child of an init that this one stays.
Error AnnounceReadiness(const ReadinessConfig& config, pid_t server);

}  // namespace launcher::process
