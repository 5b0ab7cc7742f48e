#pragma once
// The app's state objects: created once when the app starts, alive until it ends, handed to
// the windows that show them. Screens add their models here and create them in
// createStateObjects (app/composition.cpp).

#include <memory>

#include "integration/network_extension_service.h"

namespace brenvik::app {

struct AppState {
    std::shared_ptr<cg::NetworkExtensionService> networkExtensionService;
};

}  // namespace brenvik::app
