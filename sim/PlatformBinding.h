#pragma once

namespace sim {

class Registry;

// Makes the attached virtual controllers reachable through the platform's
// device calls. Idempotent; the registry does it when it is first used.
void bindToPlatform(Registry& registry);

} // namespace sim
