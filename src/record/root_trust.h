// SPDX-License-Identifier: Apache-2.0
// Whom root trusts: which processes a record that root reads may name, as
// far as who could have written it allows, and which files root writes
// into. A launcher that is not root trusts every record it may read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "error.h"
#include "record/pid_file.h"
#include "record/process_handle.h"
#include "record/server_proof.h"

namespace launcher::process {

// Whose processes a record may name, for a launcher that runs as root.
struct RecordScope {
  // Only root could have written the record (or this launcher is not
  // root): it may name any process.
  bool trusted = true;
  // Otherwise: the one user other than root who could have written it,
  // where there is one.
  std::optional<uid_t> writer;
  // Otherwise: the identity that root sealed into the record.
  std::optional<ProcessIdentity> sealed;
};

// Another user may write what that user owns, and anyone in the group or
// among the others may write a file that lets them; a file that cannot be
// looked at is trusted to no one.
RecordScope ScopeOf(int fd, const PidRecord& record);

// Whether this launcher seals what it writes into the file: as root, into
// a record that another user could write.
bool SealsRecord(int fd);

// A handle on the process that `record` names, when it runs and is the one
// recorded, as far as `scope` lets the record name it.
Result<std::optional<ProcessHandle>> OpenRecorded(const PidRecord& record, const RecordScope& scope,
                                                  const ServerSite& site, const std::string& path);

// As root, whether the file open at `fd` (at `path`) is one the launcher may
// write into: a file with a single link, owned by root or by the owner of
// the directory that holds it. A second link may carry the writes to a file
// elsewhere, another tree's record or any file of root's, linked in by
// whoever may write the directory; a third user's file is not this tree's.
// The error gives the reason: "it has N links", "it belongs to user U, and
// its directory to user D". Nothing is refused to a launcher that is not
// root.
Error RefuseForeignFile(int fd, const std::string& path);
// The same judgement from the status of the open file, as its open's look
// gave it.
Error RefuseForeignFile(const struct stat& status, const std::string& path);
// RefuseForeignFile for the pid file at `path`, in the words of its refusal.
Error RefusePidFileOf(const struct stat& opened, const std::string& path);

}  // namespace launcher::process
