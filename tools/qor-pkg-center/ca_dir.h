// A certificate authority kept in a directory from run to run, so that a device which trusts it
// once goes on trusting the center after a restart. Its key signs whatever such a device will
// trust: the directory and the key are the running user's alone, and nothing found there is ever
// replaced.
#pragma once

#include <string>

#include "internal/pkg/error/error.h"

namespace qor::center {

struct KeptAuthority {
    std::string certificate;  // dir/ca.pem: the file a device trusts
    bool made = false;        // made by this run, the directory having held none
};

// Reads the authority kept in dir (dir/ca.pem and its key dir/ca.key), or makes one there when dir
// holds neither (dir itself made 0700 when missing), and makes it the one the center's certificate
// is signed by. Refused, each with its reason: a directory another user owns or may write to; a key
// another user owns or may read; a symbolic link for any of them; one of the two files without the
// other; a key that is not the certificate's.
[[nodiscard]] Result<KeptAuthority> KeepAuthorityIn(const std::string& dir);

}  // namespace qor::center
