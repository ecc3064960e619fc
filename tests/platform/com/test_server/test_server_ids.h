// The class served by the COM layer's test server.
#pragma once

#include "IFZantrel.h"

// {4C8E9E1A-6E18-4564-9C7C-670CA7214342}
inline const CLSID CLSID_ZantrelComTest = {
    0x4C8E9E1A, 0x6E18, 0x4564, {0x9C, 0x7C, 0x67, 0x0C, 0xA7, 0x21, 0x43, 0x42}};
