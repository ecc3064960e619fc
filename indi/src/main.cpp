// indi_zantrel: started by indiserver; libindi's driver library holds main() and the event
// loop, and hands the clients' requests to the device object made here.
#include <memory>

#include "zantrel_driver.h"

namespace {

const std::unique_ptr<zindi::ZantrelDriver> g_driver(new zindi::ZantrelDriver());

}  // namespace
