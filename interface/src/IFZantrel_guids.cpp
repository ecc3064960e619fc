// Definitions of the contract's identifiers (values as in interface/IFZantrel.idl; the
// generated declaration check compares them).
#include "IFZantrel.h"

extern "C" const CLSID CLSID_COMCls_ZantrelServer = {
    0x14104231, 0xBF9E, 0x4005, {0x8B, 0xE6, 0xF8, 0x97, 0xE9, 0x95, 0xFC, 0x27}};
extern "C" const IID IID_IZantrelServer = {
    0xC08B1FC8, 0x1F2E, 0x4E56, {0x94, 0x9F, 0xB4, 0xD0, 0x95, 0x26, 0xDF, 0x32}};
extern "C" const GUID LIBID_IFZantrelLib = {
    0xB5409656, 0x221B, 0x4C5E, {0xB1, 0x71, 0x1B, 0xA3, 0x88, 0x18, 0x31, 0x22}};
extern "C" const GUID GUID_CalibrationEntry = {
    0x65F7C1A0, 0x756C, 0x4D27, {0xA1, 0xD5, 0xCB, 0x04, 0xF4, 0x48, 0x2E, 0x3B}};
extern "C" const GUID GUID_SpectrumEntry = {
    0x8AFE5AFC, 0x5149, 0x4346, {0xA0, 0x78, 0x72, 0xDC, 0x7C, 0xED, 0x66, 0x2A}};

#if !defined(_WIN32)
// The Linux COM layer's call-frame adapters for IZantrelServer, generated from the IDL.
// They live in this unit so that every program that names the interface's identifiers
// also registers them.
#include "IFZantrel_frames.inc"

namespace {
const bool kFramesRegistered = (IFZantrelLib_RegisterFrames(), true);
}  // namespace
#endif
