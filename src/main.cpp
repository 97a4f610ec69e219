#include <string_view>

#include "app/app.hpp"

// `corvessa --repair` starts as usual, removes on the way records that name a deleted project, and stops.
int main(int argc, char** argv) {
  const bool repair = argc > 1 && std::string_view(argv[1]) == "--repair";
  auto app = corvessa::app::Start("config.yaml", {.repair = repair});
  if (!app) return app.error();
  if (repair) return 0;
  return corvessa::app::Serve(**app);
}
