// The names a host looks the two modules' entries up by, and the symbol
// versions they are exported under (server/pwdlsm.map, client/pwdlcm.map name
// them for the linker, and the entries' definitions for the compiler).
#pragma once

namespace wistra {

inline constexpr char kServerEntry[] = "LSM00000009";
inline constexpr char kServerVersion[] = "SHA1_VERSION_1.0.0";
inline constexpr char kClientEntry[] = "LCM00000009";
inline constexpr char kClientVersion[] = "PXY_SHA1_VERSION_1.0.0";

}  // namespace wistra
