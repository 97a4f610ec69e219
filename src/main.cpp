#include "app/app.hpp"

int main() {
  auto app = corvessa::Start("config.yaml");
  if (!app) return app.error();
  return corvessa::Serve(**app);
}
