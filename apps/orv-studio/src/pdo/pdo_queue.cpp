// PDO read and synchronisation entry points that the bus services call. The PDO queues fill them.

#include "app.hpp"

// The PDO queues start the reads of every PDO parameter of `node` (or defer them while busy).
void App::start_auto_pdo_sync(std::uint8_t) {}
// The PDO queues send the manual read's next request, or finish it.
void App::pdo_read_step() {}
// The PDO queues store a value of the manual read into the page's PDO table.
void App::apply_pdo_read_reply(const PdoReadRequest&, std::uint32_t) {}
// The PDO queues take one answer of the automatic sync and send its next read.
void App::on_auto_pdo_sync_reply(const PdoReadRequest&, bool) {}
