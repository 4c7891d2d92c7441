// The digest check a downloaded package passes before it is run.
#pragma once

#include <string>

#include "update/MessageDigest.h"

/// Finishes `digest` and gives it as 32 lowercase hexadecimal digits; throws
/// what its FinalDigest throws.
std::string FinishHex(IMessageDigest& digest);

/// The MD5 of the bytes of the file at `path` as 32 lowercase hexadecimal
/// digits, read in blocks so the file may be of any size. Empty when the file
/// cannot be opened or read, and when it is empty: an empty download is never
/// a package. Throws nothing.
std::string GetFileDigest(const std::string& path);

/// True when the file at `path` has the digest `expectedDigest` (hexadecimal,
/// in either case); the signer check is the caller's next step. A file whose
/// digest differs is deleted, so it can never be run by mistake; a file that
/// cannot be read is left where it is for the next download to overwrite.
/// Called on the updater's run thread once the writer has closed the file.
/// When it fails, `refusal` (if given) receives the reason for the log.
/// Throws nothing.
bool VerifyDownload(const std::string& path, const std::u16string& expectedDigest, std::string* refusal = nullptr);
