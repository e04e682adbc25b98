// The page's services wired to the system's own lane, record upload, disk
// guard and remote-file callbacks. Kept out of core/page/ so that the page
// sits above nothing it calls back into and the controller's tests need no
// lane, upload program or FOTA table.
#pragma once

#include <functional>

#include "core/page/page_controller.h"

namespace pelmo {

// The system's own services. `openSessionDelete` shows the Session Delete
// dialog modally when the disk-space guard asks for it.
PageServices DefaultPageServices(std::function<void()> openSessionDelete);

}  // namespace pelmo
