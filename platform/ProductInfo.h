#pragma once

// Product data compiled into the program: names, maker and version.
namespace torvalen::product {

inline constexpr const char* kProductName = "Torvalen";
inline constexpr const char* kCompanyName = "Halvor";
inline constexpr const char* kAppTitle = "Torvalen";
inline constexpr int kVersionMajor = 3;
inline constexpr int kVersionMinor = 5;
inline constexpr int kVersionRevision = 5;
inline constexpr const char* kVersionText = "3.5.5";
inline constexpr const char* kServiceName = "zelkovar";
inline constexpr const char* kDisplayName = "Halvor Torvalen";
// The program's two executables, side by side in the application folder: the setup program,
// and the agent without the window libraries that the first one becomes for the service.
inline constexpr const char* kSetupExecutable = "torvalen";
inline constexpr const char* kAgentExecutable = "torvalen-agent";
inline constexpr const char* kDescription =
    "Drive and file share free space monitoring notification agent.";

}  // namespace torvalen::product
