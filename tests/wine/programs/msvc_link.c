/* msvc_link: a program built the way an MSVC user builds against the SDK, with vkzantrel.h
 * and the import library VKZANTREL.lib alone (the Wine suite compiles it with clang for the
 * MSVC target and links it with lld-link, no C runtime).  It imports all sixteen exports,
 * so that the loader binds each by the name the import library gives, calls those that
 * take only outputs before any initialisation and prints "<export> <result>" per call,
 * which the suite compares with the Linux build's answers.  Exit code 0. */
#include <vkzantrel.h>

/* The console and process functions it needs (from kernel32's import library). */
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size, unsigned long* written,
                                              void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

/* Without the C runtime, the symbol that its floating-point support defines. */
int _fltused = 0;

static void Print(const char* text) {
    unsigned long size = 0;
    unsigned long written = 0;
    while (text[size] != '\0') ++size;
    WriteFile(GetStdHandle((unsigned long)-11), text, size, &written, 0);
}

static void Report(const char* name, int result) {
    char digits[16];
    int at = (int)sizeof digits - 1;
    unsigned value = result < 0 ? 0u - (unsigned)result : (unsigned)result;
    digits[at] = '\0';
    do {
        digits[--at] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (result < 0) digits[--at] = '-';
    Print(name);
    Print(" ");
    Print(digits + at);
    Print("\r\n");
}

void Start(void) {
    int count = -7;
    float value = -7.0f;
    /* Every export's address, read from the import table at run time. */
    void* volatile exports[] = {
        (void*)ZantrelInit,
        (void*)ZantrelCalibrate,
        (void*)ZantrelShutdown,
        (void*)ZantrelSaveCalibration,
        (void*)ZantrelGenerateSpectrum,
        (void*)ZantrelSpectrumMaxArraySize,
        (void*)ZantrelImageTemperatureAdjust,
        (void*)ZantrelGetSavedCalibrationTemperature,
        (void*)ZantrelGetInternalTemperature,
        (void*)ZantrelBackupCalibration,
        (void*)ZantrelRestoreCalibration,
        (void*)ZantrelGetPixelResidual,
        (void*)vksys_GetSmoothCount,
        (void*)vksys_PadOutImage,
        (void*)vksys_RecheckFiles,
        (void*)ZantrelSetLogSeverity,
    };
    int imported = 0;
    for (unsigned i = 0; i < sizeof exports / sizeof exports[0]; ++i) imported += exports[i] != 0;
    Report("imported", imported);
    Report("ZantrelShutdown", ZantrelShutdown());
    Report("ZantrelSaveCalibration", ZantrelSaveCalibration(&value));
    Report("ZantrelSpectrumMaxArraySize", ZantrelSpectrumMaxArraySize(&count));
    Report("ZantrelGetSavedCalibrationTemperature", ZantrelGetSavedCalibrationTemperature(&value));
    Report("ZantrelGetInternalTemperature", ZantrelGetInternalTemperature(&value));
    Report("ZantrelBackupCalibration", ZantrelBackupCalibration());
    Report("ZantrelRestoreCalibration", ZantrelRestoreCalibration());
    Report("ZantrelGetPixelResidual", ZantrelGetPixelResidual(&value));
    Report("vksys_GetSmoothCount", vksys_GetSmoothCount(&count));
    Report("vksys_RecheckFiles", vksys_RecheckFiles(&count));
    Report("ZantrelSetLogSeverity", ZantrelSetLogSeverity(ZANTREL_LOG_DEBUG));
    ExitProcess(0);
}
