#pragma once
// The start-up picture on standard output, shared by both programs' greeting.

#include <string_view>

namespace orderloader {

inline constexpr std::string_view kGreeting =
    "   orderloader is awake - good night, and good orders.";

// The night sky, the moon and a cat on the fence, ending with the greeting.
std::string_view Banner();

// Writes the banner and a line break to standard output.
void PrintBanner(std::string_view banner);

}  // namespace orderloader
