#pragma once

// This client's version as the servers and phones are told it.
namespace NoxVersion {

constexpr int kCode = 96;
constexpr const char* kName = "V3.4.0";
// The product name the account server expects at sign-in and sign-out.
constexpr const char* kProductName = "NOXDISK-Win-V3.4.0";

} // namespace NoxVersion
