#include "app/app.hpp"

int main() {
  auto app = corvessa::app::Start("config.yaml");
  if (!app) return app.error();
  return corvessa::app::Serve(**app);
}
