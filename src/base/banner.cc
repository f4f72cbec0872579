/*
 * Builds the start-up picture once, with the greeting on its last line, and writes a given banner
 * to standard output.
 */
#include "base/banner.h"

#include <cstdio>
#include <string>

namespace orderloader {

std::string_view Banner() {
  // Built on the first call and kept until the program ends, so the returned view stays valid for
  // callers.
  static const std::string banner = std::string(R"(
        *            .                 _..._          *
   .          *             .        .'   .::::.         .
               .     *              :    :::::::::    *
     *                     .        :    ::::::::::          .
           .       *                `.    '::::::'    .
  .                    *      .       `-.._____.-'              *
        *      .                   .            *        .
                 /\_/\        *          .            .
     .          ( o.o )   .                    *
  ____________  (  "  )  _______________________________________
  |  |  |  |  |_/     \_|  |  |  |  |  |  |  |  |  |  |  |  |  |
  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |  |
)") + std::string(kGreeting);
  return banner;
}

void PrintBanner(std::string_view banner) {
  // The length is passed explicitly because a string_view need not end in a null byte.
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);  // before anything reaches the log
}

}  // namespace orderloader
