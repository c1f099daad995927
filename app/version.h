// Product name and version, shared by the ping reply, the snapshot and the banner.
#pragma once

namespace tarvo {
inline constexpr char kAppName[] = "Tarvo";
inline constexpr char kAppVersion[] = "2.0.0";
}  // namespace tarvo
