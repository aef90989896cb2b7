#pragma once

// Small facts and services of the computer: the application id, the host name, random bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/result.h"

namespace welkinor {

// The reverse-domain application id: the keyring service, the data folder's name.
std::string_view application_id();

// This computer's name, as the SMTP greeting gives it.
std::string host_name();

// Reads up to `length` random bytes into `buffer`, like getrandom(2): the count, or -1 with errno.
using RandomSource = std::function<ssize_t(void* buffer, std::size_t length)>;

// The kernel's random source, getrandom(2).
ssize_t system_random(void* buffer, std::size_t length);

// Fills `out` completely, reading again after short reads and interruptions.
Result<void> fill_random(std::span<std::uint8_t> out, RandomSource const& source = system_random);

// `count` random bytes from `source`, the kernel's unless another is given.
Result<std::vector<std::uint8_t>> random_bytes(std::size_t count, RandomSource const& source = system_random);

// `count` random bytes from `source` as 2 × `count` lower-case hexadecimal digits: a part of a name
// that no other name is given.
Result<std::string> random_hex(std::size_t count, RandomSource const& source = system_random);

}
