// Status codes of the file library and how a libcurl result maps to them.
// 0 is success; the caller only tells 0 from non-zero, the values are kept
// apart so a log or a test can say what went wrong.
#pragma once

namespace pelmo::inet {

enum InetStatus : int {
    kInetOk = 0,
    kInetBadArgument = 1,     // null pointer, malformed URL, URL carrying credentials
    kInetUnreachable = 2,     // name not resolved, connection refused, connect timeout
    kInetBadCertificate = 3,  // the peer's certificate or host name did not verify
    kInetAuthRefused = 4,     // 401/403, or the FTP login was refused
    kInetNotFound = 5,        // 404, or the FTP file does not exist
    kInetServerError = 6,     // any other error answer of the server
    kInetLengthMismatch = 7,  // more or fewer bytes than expected or declared
    kInetStalled = 8,         // transfer stalled or ran past its time limit
    kInetBroken = 9,          // connection dropped before the end of the transfer
    kInetLocalFile = 10,      // the local file could not be written or renamed
    kInetTooLarge = 11,       // over the size the caller can take
    kInetFailed = 12,         // any other transfer failure
    kInetNoLength = 13,       // the server declared no length for the file
};

// A few words for the log: "TLS: the server's certificate or host name did
// not verify (status 3)".
const char* DescribeInetStatus(int status);

}  // namespace pelmo::inet
