// The work of the upload program: one NCK file of the output folder copied
// into the record service's outbox, and one line in the upload log.
#pragma once

#include <string>

namespace pelmo::upload {

enum HandoverStatus : int {
    kHandoverDone = 0,
    kHandoverFailed = 1,    // the file could not be read or the copy not made
    kHandoverBadUsage = 2,  // not "qrncom NAME", or NAME not a plain file name
};

struct HandoverRequest {
    std::string strOutputFolder;  // where the tool writes its NCK files
    std::string strOutbox;        // UploadOutbox of the installation
    std::string strLogFile;       // empty: no log line
    std::string strFileName;      // name only, as the tool passes it
};

// True for a plain file name ending in ".nck": no "/", not "." or "..",
// no control character, no leading dot.
bool IsPlainNckName(const std::string& name);

// Copies <output>/<name> into <outbox>/<name> through a temporary file that
// is renamed when complete and synced, so a reader of the outbox never sees
// half a file. An existing copy is replaced: the tool hands earlier days'
// files over again at every start. The outbox must exist; the log's folder
// is made when missing. `error` gets the cause on failure.
HandoverStatus HandOver(const HandoverRequest& request, std::string* error);

}  // namespace pelmo::upload
