// zantrel_check install: walks the chain that ZantrelInit walks, without changing anything:
// the server's registration and its program, engine and type library; the per-user folders
// of the platform layer; the camera SDK beside the program; and, with --config, the
// instrument folder, its calibration files and their copy in the instrument EEPROM.  Each
// problem comes with the fix that docs/troubleshooting.md gives for it.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "IFZantrel.h"
#include "calibration/backup.h"
#include "calibration/bus_wait.h"
#include "calibration/constants_file.h"
#include "calibration/eeprom.h"
#include "calibration/instrument_files.h"
#include "calibration/temperature_calibration.h"
#include "camera/dynamic_library.h"
#include "camera/i2c.h"
#include "camera/sdk_control.h"
#include "commands.h"
#include "host.h"
#include "instrument/folder.h"
#include "report.h"
#include "vkzantrel_results.h"

namespace zcheck {

using namespace zantrel::calibration;
using namespace zantrel::camera;

namespace {

// These names are joined to a folder as they stand, so on a case-sensitive file system a file
// spelled with other letters counts as missing.
constexpr char kCameraFile[] = "VKMCD64D.DLL";
constexpr char kEngineFile[] = "IFZantrel.dll";
constexpr char kTypeLibFile[] = "IFZantrel.tlb";
// The system's own marshaler for interfaces described by a type library. CheckTypeLibrary expects
// it as the interface's ProxyStubClsid32.
constexpr char kTypeLibMarshaler[] = "{00020424-0000-0000-C000-000000000046}";

// The server program of the SDK this zantrel_check belongs to: in the server folder of its
// prefix, or beside it (the 32-bit one); a placeholder when neither holds one.
std::string OwnServerProgram() {
    const std::string here = ProgramFolder();
    std::string installed = here;
    std::string relative = ZANTREL_SERVER_FROM_BIN;
    // Each leading ../ is taken off the relative path and turned into one step up from the
    // program's folder. With /opt/sdk/bin and ../lib/server, installed becomes /opt/sdk and
    // relative becomes lib/server, so the path shown to the user has no dots in it.
    for (; relative.compare(0, 3, "../") == 0; relative.erase(0, 3)) installed = FolderOf(installed);
    // The installed layout is tried before the program's own folder, and the first file found
    // wins. The text only goes into a suggested command, which is why a placeholder will do when
    // nothing is found.
    for (const std::string& folder : {Join(installed, relative), here}) {
        for (const char* name : {"IFZantrel", "IFZantrel.exe"}) {
            if (FileExists(Join(folder, name))) return Join(folder, name);
        }
    }
    return "<the SDK's folder>/lib/zantrel/server/IFZantrel";
}

std::string RegisterFix() {
    return "register the installed server once, as the user (and, on Linux, with the registry location) the "
           "application runs with: " +
           OwnServerProgram() + " /RegServer (see the README)";
}
// Shared by the findings that a stale registration explains: a missing server program, type
// library or interface entry, and a mix of two copies.
const char kMovedFix[] =
    "the SDK was moved or deleted after registering: register the server again from where it is now "
    "(IFZantrel /UnregServer with the old copy first, if it still exists)";

// Zero padding gives the full registry form of 38 characters with braces. The text serves as part
// of registry keys, and CheckEngineInUse passes it to RunningServer to ask for the server's
// process.
std::string GuidText(const GUID& g) {
    return Format("{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned long>(g.Data1), g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
}

// A string value below HKEY_CLASSES_ROOT in one view; false when the key or value is not there.
bool ReadString(const RegistryView& view, const std::string& key, const char* name, std::string* value) {
    HKEY h = nullptr;
    // The view's flag selects the 32-bit or 64-bit registry on Windows and is 0 elsewhere. Opening
    // with KEY_READ leaves the key unchanged.
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ | view.flag, &h) != ERROR_SUCCESS) return false;
    char buffer[2048];
    // One byte is held back for the terminator, because a registry string may be stored without
    // one. A value that does not fit in the remaining 2047 bytes makes the query fail, and the
    // function returns false rather than a shortened text.
    DWORD size = sizeof buffer - 1;
    DWORD type = 0;
    const LSTATUS s = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(h);
    if (s != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    // The query has set size to the number of bytes stored, so the terminator goes right behind
    // them. If the data brought its own terminator, the extra one does no harm.
    buffer[size < sizeof buffer ? size : sizeof buffer - 1] = '\0';
    *value = buffer;
    return true;
}

// Gives a suffix such as " (64-bit view)", or nothing where the registry has a single unnamed
// view.
std::string InView(const RegistryView& view) { return view.name.empty() ? std::string() : " (" + view.name + ")"; }

// The program of a LocalServer32 command line: the quoted text, or the text up to the first
// white space.
std::string ProgramOf(const std::string& commandLine) {
    if (!commandLine.empty() && commandLine[0] == '"') {
        // In "/a b/s" -x the closing quote is at index 7, so 6 characters from index 1 give /a
        // b/s. Without a closing quote the rest of the line is taken.
        const size_t end = commandLine.find('"', 1);
        return commandLine.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return commandLine.substr(0, commandLine.find_first_of(" \t"));
}

// GUID texts of the registry, compared as the registry compares names.
bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // tolower is defined only for unsigned char values and EOF, hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::vector<OLECHAR> Wide(const std::string& text) {
    // With a length of -1 the terminator is converted and counted too: "abc" gives n = 4. If the
    // conversion fails, the vector holds a single 0, so the caller still gets a terminated, empty
    // string.
    const int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::vector<OLECHAR> out(static_cast<size_t>(n > 0 ? n : 1), 0);
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, reinterpret_cast<LPWSTR>(out.data()), n);
    return out;
}

// What the type library file holds, or why it is unusable.
std::string TypeLibraryProblem(const std::string& path) {
    std::vector<OLECHAR> wide = Wide(path);
    ITypeLib* lib = nullptr;
    // REGKIND_NONE loads the file without registering it, which keeps the check from changing what
    // it examines.
    const HRESULT hr = LoadTypeLibEx(wide.data(), REGKIND_NONE, &lib);
    if (FAILED(hr) || lib == nullptr)
        return Format("%s does not load (0x%08lX)", path.c_str(), static_cast<unsigned long>(hr));
    std::string problem;
    TLIBATTR* attr = nullptr;
    if (FAILED(lib->GetLibAttr(&attr)) || attr == nullptr) {
        problem = "has no library attributes";
    } else {
        // The identity is tested before the version, since version numbers of some other library
        // would say nothing. The attributes belong to lib and go back through ReleaseTLibAttr
        // before lib is released.
        if (!IsEqualGUID(attr->guid, LIBID_IFZantrelLib)) {
            problem = "is the type library " + GuidText(attr->guid) + ", not " + GuidText(LIBID_IFZantrelLib);
        } else if (attr->wMajorVerNum != kIFZantrelLibMajor || attr->wMinorVerNum != kIFZantrelLibMinor) {
            problem = Format("has version %u.%u, the SDK asks for %u.%u", attr->wMajorVerNum, attr->wMinorVerNum,
                             kIFZantrelLibMajor, kIFZantrelLibMinor);
        }
        lib->ReleaseTLibAttr(attr);
    }
    // The records, found the way the SDK's client finds them: through the registration.
    const struct {
        const GUID* guid;
        const char* name;
    } records[] = {{&GUID_CalibrationEntry, "CalibrationEntry"}, {&GUID_SpectrumEntry, "SpectrumEntry"}};
    for (const auto& record : records) {
        IRecordInfo* info = nullptr;
        // A problem found above ends the loop before the first lookup, so the first cause is what
        // gets reported. The break still leads to the release of lib below.
        if (!problem.empty()) break;
        // This asks by library id, version and locale, not by the path given to this function. The
        // file may therefore load and still fail here when the registration does not lead to the
        // records.
        const HRESULT r = GetRecordInfoFromGuids(LIBID_IFZantrelLib, kIFZantrelLibMajor, kIFZantrelLibMinor,
                                                 kIFZantrelLibLocale, *record.guid, &info);
        if (FAILED(r) || info == nullptr) {
            problem = Format("gives the SDK no record %s (0x%08lX)", record.name, static_cast<unsigned long>(r));
        } else {
            info->Release();
        }
    }
    lib->Release();
    return problem;
}

// What ZantrelInit will answer: the result of the first step on its way that fails (the
// server's activation, the camera SDK, the calibration files, the engine, the temperature
// calibration, in that order), and what a calibration after it answers.
struct Forecast {
    // The order of the values is the order of the steps, and Fail compares them as numbers. kNone
    // has to stay last, so that a first failure at any step lies before it.
    enum Stage { kServer, kCamera, kFiles, kEngine, kTemperature, kNone };
    Stage stage = kNone;
    int init = ZANTREL_SUCCESS;
    std::string why;
    int calibrate = ZANTREL_SUCCESS;
    // This text stands unless CheckLampLines finds that the engine has no lamp lines.
    std::string calibrateWhy = "from a lamp frame of the instrument";

    void Fail(Stage at, int code, std::string reason) {
        // The checks run in another order than the steps, so an earlier step may replace a later
        // one. If CheckServer records kEngine (3) and CheckCamera then records kCamera (1), the
        // camera's code wins. At the same stage the first reason stays.
        if (at >= stage) return;
        stage = at;
        init = code;
        why = std::move(reason);
    }
};

// CheckServer fills this and the later checks read it. found means more than a registry entry: it
// is cleared again when the registered program does not exist, and the checks that need a server
// then skip themselves.
struct Registration {
    bool found = false;
    RegistryView view;
    std::string commandLine;
    std::string program;
};

// False when the platform layer will not read the registry (missing, or refused by its
// rules), so that nothing reads it below.
bool CheckFolders(Report& report, Forecast& forecast) {
    // Where folders have no owners to compare, the whole function is passed over, the temporary
    // folder included, and the registry counts as usable.
    if (!FoldersHaveOwners()) return true;
    bool registryUsable = false;
    const std::string registry = RegistryFolder();
    if (registry.empty()) {
        report.Problem("registry folder", "no home folder is known, so there is no registry folder",
                       "set HOME, or ZWIN_REGISTRY_ROOT to a folder of your own");
    } else if (!FolderExists(registry)) {
        report.Problem("registry folder", registry + " does not exist: nothing was registered with this setting",
                       RegisterFix() + "; the application must run with the same ZWIN_REGISTRY_ROOT / XDG_DATA_HOME");
    } else if (const std::string p = PrivateFolderProblem(registry, false); !p.empty()) {
        report.Problem("registry folder", registry + " " + p,
                       "the registry folder must be a folder of this user that no one else may write to (chmod go-w " +
                           registry +
                           "); if another user owns it, pick another with ZWIN_REGISTRY_ROOT and register "
                           "the server there");
    } else if (const std::string a = AncestorsProblem(registry); !a.empty()) {
        report.Problem("registry folder", registry + ": the folder " + a,
                       "the folders above the registry must not be others' to change: pick a registry folder of your "
                       "own with ZWIN_REGISTRY_ROOT and register the server there");
    } else {
        report.Ok("registry folder", registry + " is this user's, not writable by others");
        registryUsable = true;
    }
    // Covers the four failing branches above in one place. kServer is the first stage, so no later
    // check can replace this reason.
    if (!registryUsable) forecast.Fail(Forecast::kServer, ZANTREL_ERROR, "the registry folder is not usable");

    const std::string endpoint = EndpointFolder();
    // endpoint[0] may be read only after the test for an empty string. The path has to be
    // absolute; a relative one is reported with the value in quotes, so that an empty setting can
    // be seen.
    if (endpoint.empty() || endpoint[0] != '/') {
        forecast.Fail(Forecast::kServer, ZANTREL_ERROR, "the endpoint folder is not usable");
        report.Problem("endpoint folder", "\"" + endpoint + "\" is not an absolute path",
                       "set ZWIN_COM_ENDPOINT_DIR to the full path of a folder of your own, or unset it");
    } else if (!FolderExists(endpoint)) {
        report.Ok("endpoint folder", endpoint + " not there yet; the first activation creates it (mode 0700)");
    } else if (const std::string p = PrivateFolderProblem(endpoint, true); !p.empty()) {
        forecast.Fail(Forecast::kServer, ZANTREL_ERROR, "the endpoint folder is not usable");
        report.Problem("endpoint folder", endpoint + " " + p,
                       "the COM layer refuses an endpoint folder that is not this user's alone, and activation "
                       "fails (Server execution failed): remove it, or set ZWIN_COM_ENDPOINT_DIR to a folder of your "
                       "own");
    } else {
        report.Ok("endpoint folder", endpoint + " is this user's, mode 0700");
    }

    const std::string temporary = TemporaryFolder();
    std::string logProblem;
    // Looks at the log and its five backups and keeps the first problem. Files that do not exist
    // yet pass. When there is no temporary folder the result goes unused, because the test for the
    // empty path comes first below.
    for (const char* name : {"vkzantrel.log", "vkzantrel.1.bck", "vkzantrel.2.bck", "vkzantrel.3.bck",
                             "vkzantrel.4.bck", "vkzantrel.5.bck"}) {
        if (logProblem.empty()) {
            if (const std::string f = OwnFileProblem(Join(temporary, name)); !f.empty())
                logProblem = Join(temporary, name) + " " + f;
        }
    }
    if (temporary.empty()) {
        report.Problem("temporary folder",
                       "the system gives no temporary folder: the per-user one is refused (another user's, open to "
                       "others, or a link), so the library keeps no log",
                       "chmod 700 the per-user temporary folder, or delete it when it is not yours and let the "
                       "library make it again; or set TMPDIR to a folder of your own");
    } else if (const std::string p = SharedFolderProblem(temporary); !p.empty()) {
        report.Problem("temporary folder", temporary + " " + p,
                       "the library writes its log vkzantrel.log there: set TMPDIR to a folder of your own "
                       "(mode 0700)");
    } else if (!logProblem.empty()) {
        report.Problem("temporary folder", logProblem,
                       "another user's file in place of the log or its backups: remove it, or set TMPDIR to a folder "
                       "of your own (mode 0700)");
    } else {
        report.Ok("temporary folder", temporary + " holds the log; its log files are this user's");
    }
    return registryUsable;
}

Registration CheckServer(Report& report, bool registryUsable, Forecast& forecast) {
    Registration reg;
    // Opening a key creates a missing registry folder, and the layer refuses to read one that
    // breaks its rules: neither is read.
    if (!registryUsable) {
        report.Skipped("server registration", "needs a registry folder the platform layer reads");
        return reg;
    }
    // The class's default value below this key is the command line that starts the server.
    const std::string key = "CLSID\\" + GuidText(CLSID_COMCls_ZantrelServer) + "\\LocalServer32";
    std::string tried;
    for (const RegistryView& view : RegistryViews()) {
        std::string value;
        // Builds the phrase for the failure message as the views are tried. A single unnamed view
        // gives "is not in the registry"; two give "is in neither the 64-bit view nor the 32-bit
        // view".
        tried += tried.empty()
                     ? (view.name.empty() ? std::string("is not in the registry") : "is in neither the " + view.name)
                     : " nor the " + view.name;
        if (ReadString(view, key, nullptr, &value)) {
            reg.found = true;
            reg.view = view;
            reg.commandLine = value;
            reg.program = ProgramOf(value);
            std::string executable;
            // ServerExecutable names the program without quotes or arguments, so a non-empty one
            // takes precedence over what ProgramOf cuts from the command line.
            if (ReadString(view, key, "ServerExecutable", &executable) && !executable.empty()) reg.program = executable;
            break;
        }
    }
    if (!reg.found) {
        forecast.Fail(Forecast::kServer, ZANTREL_ERROR, "the server is not registered");
        report.Problem(
            "server registration",
            "HKEY_CLASSES_ROOT\\" + key + " " + tried + ": the server is not registered (Class not registered)",
            RegisterFix());
        return reg;
    }
    // COM takes the first view that has the class; another view's entry is only named.
    std::string shadowed;
    for (const RegistryView& view : RegistryViews()) {
        std::string value;
        // Compares programs rather than whole command lines, so entries that differ only in their
        // arguments are not mentioned. The view already chosen is recognised by its flag.
        if (view.flag != reg.view.flag && ReadString(view, key, nullptr, &value) &&
            ProgramOf(value) != ProgramOf(reg.commandLine)) {
            shadowed += "; the " + view.name + " also names " + ProgramOf(value) + ", which COM does not use";
        }
    }
    report.Ok("server registration",
              "registered" + InView(reg.view) + " from the folder " + FolderOf(reg.program) + shadowed);

    if (!FileExists(reg.program)) {
        forecast.Fail(Forecast::kServer, ZANTREL_ERROR, "the registered server program does not exist");
        report.Problem("server program", reg.program + " does not exist (Server execution failed)", kMovedFix);
        // The registration exists, but later checks must not look beside a program that is not
        // there.
        reg.found = false;
        return reg;
    }
    // 0 means the format was not recognised. The line then leaves the bitness out, and the engine
    // below is not compared with it.
    const int bits = FileBitness(reg.program);
    report.Ok("server program", reg.program + (bits != 0 ? Format(", a %d-bit program", bits) : std::string()));

    const std::string engine = Join(FolderOf(reg.program), kEngineFile);
    const int engineBits = FileBitness(engine);
    if (!FileExists(engine)) {
        // Recorded at kEngine, so a missing camera library or missing calibration files, which
        // come earlier, still replace it in the forecast.
        forecast.Fail(Forecast::kEngine, ZANTREL_CALIBRATION_FILES_MISSING, "the server runs without an engine");
        report.Problem("engine",
                       engine + " does not exist: the server runs without an engine and ZantrelInit returns 0",
                       "IFZantrel.dll must lie beside the server program IFZantrel (the installed SDK has a link to "
                       "the stand-in there); with the real instrument, copy the real engine there");
    } else if (bits != 0 && engineBits != bits) {
        forecast.Fail(Forecast::kEngine, ZANTREL_CALIBRATION_FILES_MISSING, "the server cannot load its engine");
        report.Problem(
            "engine",
            Format("%s is %s, the server is %d-bit: the server cannot load it", engine.c_str(),
                   engineBits == 0 ? "not a library of this system" : Format("%d-bit", engineBits).c_str(), bits),
            "put the legacy 32-bit engine IFZantrel.dll beside the 32-bit server program");
    } else {
        report.Ok("engine",
                  engine + (engineBits != 0 ? Format(", %d-bit like the server", engineBits) : std::string()));
    }
    return reg;
}

void CheckTypeLibrary(Report& report, const Registration& reg, Forecast& forecast) {
    // The count on entry lets the end of the function see whether something here failed, without a
    // flag in each branch.
    const size_t problemsBefore = static_cast<size_t>(report.Problems());
    if (!reg.found) {
        report.Skipped("type library", "needs a registered server program");
        report.Skipped("interface registration", "needs a registered server program");
        return;
    }
    const std::string beside = Join(FolderOf(reg.program), kTypeLibFile);
    // Type library versions are written in hexadecimal in the registry, hence %x: version 1.10
    // would be looked up as 1.a. The messages below print the same numbers in decimal.
    const std::string libKey =
        "TypeLib\\" + GuidText(LIBID_IFZantrelLib) + Format("\\%x.%x", kIFZantrelLibMajor, kIFZantrelLibMinor);
    std::string registered;
    std::string where;
    // The view is the outermost choice, then the locale, then the platform, and the first value
    // found is kept. The test for an empty registered stops further reads while the loops run out.
    for (const RegistryView& view : RegistryViews()) {
        for (const std::string& lcid : {Format("%lx", kIFZantrelLibLocale), std::string("9"), std::string("0")}) {
            for (const char* platform : {"win32", "win64"}) {
                if (registered.empty() &&
                    ReadString(view, libKey + "\\" + lcid + "\\" + platform, nullptr, &registered))
                    where = libKey + "\\" + lcid + "\\" + platform + InView(view);
            }
        }
    }
    if (registered.empty()) {
        report.Problem("type library",
                       "HKEY_CLASSES_ROOT\\" + libKey + " holds no registered file (No such interface supported)",
                       kMovedFix);
    } else if (!FileExists(registered)) {
        report.Problem("type library",
                       "registered as " + registered + ", which does not exist (No such interface supported)",
                       kMovedFix);
    } else if (const std::string p = TypeLibraryProblem(registered); !p.empty()) {
        report.Problem("type library", registered + " " + p,
                       "the registered IFZantrel.tlb does not match this SDK: register the server of this SDK again");
    } else if (!SameFile(registered, beside)) {
        report.Problem(
            "type library", "registered as " + registered + ", but the registered server's own is " + beside,
            "the type library and the server come from different copies of the SDK: " + std::string(kMovedFix));
    } else {
        report.Ok("type library",
                  registered + Format(", version %u.%u, with the records CalibrationEntry and SpectrumEntry",
                                      kIFZantrelLibMajor, kIFZantrelLibMinor));
    }

    const std::string interfaceKey = "Interface\\" + GuidText(IID_IZantrelServer);
    std::string proxy, lib;
    bool any = false;
    for (const RegistryView& view : RegistryViews()) {
        // Both values have to come from the same view. A view with just one of them does not
        // count, and the search goes on.
        if (ReadString(view, interfaceKey + "\\ProxyStubClsid32", nullptr, &proxy) &&
            ReadString(view, interfaceKey + "\\TypeLib", nullptr, &lib)) {
            any = true;
            break;
        }
    }
    if (!any) {
        report.Problem("interface registration",
                       "HKEY_CLASSES_ROOT\\" + interfaceKey + " is missing (No such interface supported)", kMovedFix);
    } else if (!SameText(proxy, kTypeLibMarshaler) || !SameText(lib, GuidText(LIBID_IFZantrelLib))) {
        report.Problem("interface registration",
                       "IZantrelServer is marshaled by " + proxy + " with the type library " + lib,
                       "another program registered IZantrelServer differently: " + std::string(kMovedFix));
    } else {
        report.Ok("interface registration", "IZantrelServer goes through the type-library marshaler");
    }
    // Without its type library the interface cannot be marshaled to the server.
    if (static_cast<size_t>(report.Problems()) > problemsBefore) {
        forecast.Fail(Forecast::kServer, ZANTREL_ERROR, "the server's interface cannot be marshaled");
    }
}

// The wrapper uses an interface obtained from control, so control is declared first: members are
// destroyed in reverse order, and the wrapper goes before the library control it depends on. A
// null wrapper tells CheckInstrument that there is no bus to read the EEPROM through.
struct Camera {
    std::unique_ptr<TSDKControl> control;
    std::unique_ptr<TMCDI2CInterfaceWrapper> wrapper;
};

Camera CheckCamera(Report& report, const std::string& programFolder, Forecast& forecast) {
    Camera camera;
    const std::string path = Join(programFolder, kCameraFile);
    const char* fix =
        "put VKMCD64D.DLL beside the application's executable (with CMake: vkzantrel_copy_runtime(<target>)); "
        "the library takes the camera's I2C bus (temperature sensor, EEPROM) only from there";
    // Tested before the library is loaded, so that a missing file gets its own message and enters
    // the forecast. In this case both members stay null.
    if (!FileExists(path)) {
        forecast.Fail(Forecast::kCamera, ZANTREL_CAMERA_LIBRARY_NOT_FOUND, path + " does not exist");
        report.Problem("camera library",
                       path + " does not exist (ZantrelInit returns 21001 unless the search path has one)", fix);
        return camera;
    }
    camera.control = std::make_unique<TSDKControl>("", path.c_str());
    // The control reports success with the text "No Error", so the text itself is compared. The
    // line breaks a system message may end with are taken off before it is put into one report
    // line.
    if (std::strcmp(camera.control->LoadError(), "No Error") != 0) {
        std::string error = camera.control->LoadError();
        while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
        report.Problem("camera library", path + " does not load: " + error, fix);
    } else if (camera.control->GetInterfaceCount() == 0) {
        report.Problem("camera library",
                       path + " loads, but offers no I2C bus (a function is missing or Initialize failed)",
                       "run zantrel_check camera " + path + " to see which part of the camera SDK fails");
    } else {
        report.Ok("camera library", path + " loads and offers the camera's I2C bus");
        // Reached only when there is at least one interface, so index 0 is valid.
        camera.wrapper = std::make_unique<TMCDI2CInterfaceWrapper>(camera.control->GetI2CInterface(0));
    }
    return camera;
}

bool ReadArea(TI2CInterface* bus, BYTE base, float* values, int count) {
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        // A float takes four addresses, so value i starts at base + 4 * i: the third is at base +
        // 8. The call stands to the left of && so that a failed value does not stop the remaining
        // ones from being read.
        ok = ReadEepromFloat(bus, static_cast<BYTE>(base + 4 * i), &values[i]) && ok;
        // The pause follows each value, the last one included, so a further ReadArea can start
        // right after this one returns.
        timing::Wait(timing::kValueWaitMs);
    }
    return ok;
}

// The first of the constants file's 24 lines whose number is not a number through to its end
// (the library's reader takes the digits it finds and drops the rest); empty when all are.
std::string GarbledConstant(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    char line[160];
    std::string garbled;
    // Stops at the first bad line, at the last expected line or at the end of the file. A file
    // with too few lines is not noticed here; CheckInstrument has tested for a complete set before
    // calling this.
    for (int i = 1; i <= kCalibrationConstantCount && garbled.empty() && std::fgets(line, sizeof line, f); ++i) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
        const size_t start = text.find_first_not_of(' ');
        const std::string number = start == std::string::npos ? std::string() : text.substr(start);
        // Only the text up to the first space is judged, so "12.5 gain" passes.
        const std::string first = number.substr(0, number.find(' '));
        char* end = nullptr;
        const double value = std::strtod(first.c_str(), &end);
        // strtod stops at the first character it cannot use. "1,5x" leaves end at a character
        // other than the terminator and is reported, as are an empty line and words such as nan or
        // inf, which strtod accepts.
        if (first.empty() || *end != '\0' || !std::isfinite(value)) {
            garbled = Format("line %d, \"%s\"", i, text.c_str());
        }
    }
    std::fclose(f);
    return garbled;
}

// The engine's own files that the configuration names: the lamp line list, without which
// every calibration fails.
void CheckLampLines(Report& report, const std::string& config, Forecast& forecast) {
    instrument::InstrumentConfiguration configuration;
    std::string error;
    // The reason goes into a skipped line rather than a problem, because the configuration file
    // has a check of its own in CheckInstrument.
    if (!instrument::ReadConfiguration(config, &configuration, &error)) {
        report.Skipped("lamp lines", "the configuration file cannot be read for the engine's entries: " + error);
        return;
    }
    // The list is looked for in the instrument folder beside the configuration file, under the
    // name that the configuration gives.
    const std::string path =
        instrument::JoinPath(instrument::JoinPath(instrument::FolderOf(config), instrument::kInstrumentFolderName),
                             configuration.line_list_name);
    std::vector<instrument::EmissionLine> lines;
    // A file that reads well but lists nothing is treated like an unreadable one.
    if (!instrument::ReadLineList(path, &lines) || lines.empty()) {
        // Only the calibrate part of the forecast changes. The init part is left alone, since the
        // initialisation works without the list.
        forecast.calibrate = ZANTREL_ENGINE_BAD_CONFIGURATION;
        forecast.calibrateWhy = "the engine has no lamp lines, whatever the lamp frame";
        report.Problem("lamp lines",
                       path +
                           " cannot be read as the lamp's line list: ZantrelInit works, but every ZantrelCalibrate "
                           "answers 22004 (ZANTREL_ENGINE_BAD_CONFIGURATION)",
                       "put the lamp's line list there (the configuration's LampLines name=\"...\" line names it); "
                       "for the simulated instrument, zantrel_instrument_tool folder <dir> writes one");
        return;
    }
    report.Ok("lamp lines", path + Format(" lists %zu lamp lines", lines.size()));
}

// Checks the files first and the EEPROM second, because the EEPROM's findings depend on the files:
// with the files present a missing copy is harmless, without them it decides whether ZantrelInit
// can go on.
void CheckInstrument(Report& report, const std::string& config, Camera& camera, Forecast& forecast) {
    const char* kFolderFix =
        "check that the folder Instrument (capital I: names are case-sensitive on Linux) lies beside the "
        "configuration file and holds both files, and that the configuration file names the constants file; for the "
        "simulated instrument, zantrel_instrument_tool folder <dir> lays out a complete folder";
    // Stays false without a configuration, so the EEPROM branches below also test config.empty()
    // to tell unknown files from missing ones.
    bool filesPresent = false;
    if (config.empty()) {
        // The same names as the checks below use, so the report has a line for each of them with
        // or without a configuration.
        for (const char* name : {"configuration file", "instrument folder", "temperature file", "constants file",
                                 "lamp lines", "temperature calibration"}) {
            report.Skipped(name, "no --config FILE given");
        }
    } else {
        // The paths below are built from the absolute form. A relative path is reported, but the
        // files it leads to from here are still examined.
        const std::string absolute = AbsolutePath(config);
        if (absolute != config) {
            report.Problem("configuration file", config + " is a relative path",
                           "give ZantrelInit the full path of the configuration file: the server reads it in a process "
                           "of its own, whose working folder is the server's folder");
        } else if (!FileExists(config)) {
            report.Problem("configuration file", config + " does not exist or is not a file", kFolderFix);
        } else if (config.size() >= TInstrumentFiles::kPathSize) {
            report.Problem("configuration file", Format("%s is %zu characters long", config.c_str(), config.size()),
                           "the SDK takes paths of up to 259 characters: move the instrument folder higher up");
        } else {
            char name[TInstrumentFiles::kPathSize];
            if (!FindCalibrationConstantsName(config.c_str(), name, sizeof name)) {
                report.Problem("configuration file",
                               config + " has no usable CalibrationConstants name=\"...\" line (a plain file name)",
                               kFolderFix);
            } else {
                report.Ok("configuration file", config + Format(" names the constants file %s", name));
            }
        }

        const std::string folder = Join(FolderOf(absolute), "Instrument");
        if (!FolderExists(folder)) {
            // A folder spelled with a small i is looked for just to be named in the message; it is
            // not used.
            const std::string lower = Join(FolderOf(absolute), "instrument");
            report.Problem(
                "instrument folder",
                folder + " does not exist" + (FolderExists(lower) ? " (there is " + lower + ")" : std::string()),
                kFolderFix);
        } else {
            report.Ok("instrument folder", folder);
        }

        // The file set as ZantrelInit builds it, without its one change (promoting a fallback
        // file): the paths come from the same rules.
        char name[TInstrumentFiles::kPathSize];
        // Looked up again from the absolute path and without regard to the findings above, so the
        // file checks below run even if the configuration file drew a problem.
        const bool named = FindCalibrationConstantsName(absolute.c_str(), name, sizeof name);
        const std::string temperaturePath = Join(folder, "CalTemperature.txt");
        const std::string constantsPath = named ? Join(folder, name) : std::string();
        // Whether the files count as there is the library's own test: each opens and reads as
        // a complete set (a file cut short counts as missing, so the EEPROM's copy replaces it).
        std::FILE* t = std::fopen(temperaturePath.c_str(), "rb");
        const bool temperatureOpens = t != nullptr;
        if (t != nullptr) std::fclose(t);
        const bool temperatureComplete = temperatureOpens && TemperatureFileComplete(temperaturePath.c_str());
        if (!temperatureOpens) {
            report.Problem("temperature file", temperaturePath + " cannot be opened for reading", kFolderFix);
        } else if (!temperatureComplete) {
            report.Problem("temperature file",
                           temperaturePath +
                               " is not a complete CalTemperature.txt (cut short?): ZantrelInit counts "
                               "it as missing",
                           "restore the calibration from the instrument's copy (ZantrelRestoreCalibration, or "
                           "ZantrelInit by itself when the EEPROM holds one) or from the instrument's delivery");
        } else {
            report.Ok("temperature file", temperaturePath);
        }
        float constants[kCalibrationConstantCount] = {};
        // Without a name the path is empty, and nothing is opened.
        std::FILE* c = named ? std::fopen(constantsPath.c_str(), "rb") : nullptr;
        const bool constantsOpen = c != nullptr;
        if (c != nullptr) std::fclose(c);
        // The order saves work and keeps the reader for files that passed the completeness test.
        // The values read serve only as proof that 24 constants can be read.
        const bool constantsComplete = constantsOpen && ConstantsFileComplete(constantsPath.c_str()) &&
                                       ReadCalibrationConstants(constantsPath.c_str(), constants);
        const char* kConstantsFix =
            "restore the constants file from the instrument's copy (ZantrelRestoreCalibration, or ZantrelInit by "
            "itself when the EEPROM holds one) or from the instrument's delivery; for the simulated instrument, "
            "zantrel_instrument_tool folder <dir> writes one";
        if (!named) {
            report.Problem("constants file", "the configuration file names none", kFolderFix);
        } else if (!constantsOpen) {
            report.Problem("constants file", constantsPath + " cannot be opened for reading", kFolderFix);
        } else if (!constantsComplete) {
            report.Problem("constants file",
                           constantsPath +
                               " cannot be read as 24 calibration constants (cut short?): ZantrelInit counts it as "
                               "missing",
                           kConstantsFix);
        } else if (const std::string garbled = GarbledConstant(constantsPath); !garbled.empty()) {
            report.Problem("constants file",
                           constantsPath + ": " + garbled +
                               " is not a number: the library reads what digits it finds, and a backup copies that "
                               "wrong value into the EEPROM",
                           kConstantsFix);
        } else {
            // The fallback's name is the constants file's with a 1 appended, so gain.txt has
            // gain.txt1. It is mentioned because it will replace the file that was just found
            // good.
            const std::string fallback = constantsPath + "1";
            report.Ok("constants file",
                      constantsPath + " holds 24 constants" +
                          (FileExists(fallback)
                               ? "; " + fallback +
                                     " (written when the file was not writable) replaces it at the next ZantrelInit"
                               : std::string()));
        }
        // Both files are needed. One missing or incomplete file makes the set incomplete, and the
        // EEPROM's copy then matters.
        filesPresent = temperatureComplete && constantsComplete;
        CheckLampLines(report, absolute, forecast);

        // Opening is enough here, not completeness, so a cut file gets this check as well and may
        // show a bad value in addition.
        if (temperatureOpens) {
            TTemperatureCalibration record;
            record.FilePath = temperaturePath;
            // A failure is recorded at kTemperature, the last stage that can fail, so any other
            // recorded reason outranks it.
            if (!LoadTemperatureCalibration(record)) {
                forecast.Fail(Forecast::kTemperature, ZANTREL_NO_TEMPERATURE_CALIBRATION,
                              "the temperature calibration is not usable");
                report.Problem("temperature calibration",
                               temperaturePath +
                                   " cannot be opened for reading and writing, or one of its first four "
                                   "values is out of range (ZantrelInit returns 21002)",
                               "make the file writable and correct its values (see files.md); the change takes effect "
                               "at the next ZantrelInit");
            } else if (record.CalibratedTemperature == kNoCalibrationTemperature) {
                report.Ok("temperature calibration",
                          "valid, with no calibration temperature (999.0): images cannot be shifted for temperature "
                          "until ZantrelSaveCalibration stores one, and a backup refuses it");
            } else {
                report.Ok(
                    "temperature calibration",
                    Format("calibrated at %.1f degrees C, %.3f / %.3f pixels per degree",
                           static_cast<double>(record.CalibratedTemperature),
                           static_cast<double>(record.XChangePerDegree), static_cast<double>(record.YChangePerDegree)));
            }
        } else {
            report.Skipped("temperature calibration", "needs the temperature file");
        }
    }

    // The wrapper is null when the camera library is missing, does not load or offers no bus;
    // CheckCamera has reported which.
    if (!camera.wrapper) {
        report.Skipped("EEPROM copy", "needs the camera library beside the program");
        return;
    }
    float markers[2] = {0.0f, 0.0f};
    // The markers are read first and alone: they tell whether the much longer read of the values
    // is worth doing.
    const bool read = ReadArea(camera.wrapper.get(), kEepromMarker1Address, markers, 2);
    if (!read) {
        report.Problem("EEPROM copy", "the instrument EEPROM (I2C 0x12) does not answer",
                       "check the instrument's cable to the camera; run zantrel_check camera for details");
        return;
    }
    // Both have to match exactly. If one differs, the contents do not count as a calibration copy,
    // and the values are not read.
    if (markers[0] != kEepromMarker1 || markers[1] != kEepromMarker2) {
        // A missing copy is acceptable when the files are there, and also without a configuration,
        // when nothing is known about the files.
        if (filesPresent || config.empty()) {
            report.Ok("EEPROM copy", "the EEPROM holds no calibration copy; ZantrelBackupCalibration makes one");
        } else {
            forecast.Fail(Forecast::kFiles, ZANTREL_CALIBRATION_FILES_MISSING,
                          "the calibration files are missing and the EEPROM holds no copy");
            report.Problem("EEPROM copy",
                           "the calibration files are missing and the EEPROM holds no copy: ZantrelInit returns 0",
                           kFolderFix);
        }
        return;
    }
    float temperature[kEepromTemperatureValueCount] = {};
    float constants[kCalibrationConstantCount] = {};
    const bool values =
        ReadArea(camera.wrapper.get(), kEepromTemperatureAddress, temperature, kEepromTemperatureValueCount) &&
        ReadArea(camera.wrapper.get(), kEepromConstantsAddress, constants, kCalibrationConstantCount);
    bool finite = true;
    // A single NaN or infinity among the constants spoils the copy. The temperature values have
    // their own range test.
    for (float c : constants) finite = finite && std::isfinite(c);
    if (values && TemperatureValuesValid(temperature) && finite) {
        report.Ok("EEPROM copy", Format("valid: calibrated at %.1f degrees C%s", static_cast<double>(temperature[0]),
                                        filesPresent ? "" : "; ZantrelInit rebuilds the missing files from it"));
    } else {
        // Bad contents are reported in any case, but they change the forecast only when a
        // configuration was given and its files would have to be rebuilt from them.
        if (!filesPresent && !config.empty()) {
            forecast.Fail(Forecast::kFiles, ZANTREL_CALIBRATION_FILES_MISSING,
                          "the calibration files are missing and the EEPROM's copy cannot replace them");
        }
        report.Problem("EEPROM copy",
                       values ? "the EEPROM's copy holds values out of range: a restore from it fails"
                              : "the EEPROM's copy cannot be read completely",
                       "make a new copy with ZantrelBackupCalibration from a working calibration");
    }
}

// The one engine of the running server, asked the way ZantrelInit asks it: an Init with this
// configuration, left again at once.  With the same configuration as the applications using
// it, that joins them and leaves them their state; with another it is refused (23001) and
// changes nothing; with no application using it, the engine is initialised and shut down
// again.  No server is started for this.
void CheckEngineInUse(Report& report, const std::string& config, const Registration& reg, Forecast& forecast) {
    const char* name = "engine in use";
    if (config.empty()) {
        report.Skipped(name, "no --config FILE given");
        return;
    }
    // kServer is the first stage, so this holds when a failure of the server step has been
    // recorded. The registration may be found and the server still be out of reach, for example
    // because of the endpoint folder.
    if (!reg.found || forecast.stage <= Forecast::kServer) {
        report.Skipped(name, "needs a registered server");
        return;
    }
    const long pid = RunningServer(GuidText(CLSID_COMCls_ZantrelServer));
    // RunningServer has three kinds of answer: negative for unknown, 0 for none, and otherwise the
    // process id. Only the last leads on to the activation, because CoCreateInstance would start a
    // server if none ran.
    if (pid < 0) {
        report.Skipped(name, "the system does not tell whether a server runs without starting one");
        return;
    }
    if (pid == 0) {
        report.Ok(name,
                  "no server runs now: the first ZantrelInit starts one and initialises its engine with its "
                  "configuration");
        return;
    }
    const std::string trace = Join(EndpointFolder(), "IFZantrel.log");
    // A successful call has to be balanced by CoUninitialize, also when COM was already set up in
    // the same mode. If it fails because the thread has another mode, COM is usable all the same,
    // and the check goes on without the balancing call.
    const bool apartment = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    IZantrelServer* server = nullptr;
    const HRESULT hr = CoCreateInstance(CLSID_COMCls_ZantrelServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IZantrelServer,
                                        reinterpret_cast<void**>(&server));
    if (FAILED(hr) || server == nullptr) {
        report.Problem(
            name,
            Format("the running server (process %ld) cannot be reached (0x%08lX)", pid, static_cast<unsigned long>(hr)),
            "end the server process if it hangs (kill " + std::to_string(pid) + "); ZantrelInit then starts a new one");
        forecast.Fail(Forecast::kServer, ZANTREL_ERROR, "the running server cannot be reached");
        if (apartment) CoUninitialize();
        return;
    }
    std::vector<OLECHAR> wide = Wide(config);
    // SysAllocString makes a copy of its own, which is freed right after the call whatever Init
    // answered.
    BSTR path = SysAllocString(wide.data());
    LONG count = 0, result = 0, left = 0;
    // There are two answers: the HRESULT tells whether the call reached the server and came back,
    // and result is the engine's own code. result means something only if the HRESULT succeeded,
    // so the HRESULT is tested first below.
    const HRESULT init = server->Init(ZANTREL_SERVER_IMAGE_WIDTH, ZANTREL_SERVER_IMAGE_HEIGHT, path, &count, &result);
    SysFreeString(path);
    // Only an Init that was accepted is undone. After a refusal there is nothing of this program's
    // to leave.
    if (SUCCEEDED(init) && result == ZANTREL_SUCCESS) server->Shutdown(&left);
    // The interface has to be released before COM is shut down on this thread.
    server->Release();
    if (apartment) CoUninitialize();
    if (FAILED(init)) {
        report.Problem(name,
                       Format("the running server (process %ld) did not answer Init (0x%08lX)", pid,
                              static_cast<unsigned long>(init)),
                       "see the server's trace " + trace + "; end the server process if it hangs");
        forecast.Fail(Forecast::kServer, ZANTREL_ERROR, "the running server does not answer");
    } else if (result == ZANTREL_ENGINE_IN_USE) {
        report.Problem(name,
                       Format("the running server's engine (process %ld) is in use by another application, with "
                              "another configuration or in a call that has not returned: ZantrelInit returns 23001 "
                              "(ZANTREL_ENGINE_IN_USE)",
                              pid),
                       "use the configuration file of the application that holds the engine (the server does not "
                       "say which; its trace " +
                           trace +
                           " shows the calls and which case it is), or try again once that application has called "
                           "ZantrelShutdown or ended");
        forecast.Fail(Forecast::kEngine, ZANTREL_ENGINE_IN_USE, "the engine is in use by another application");
    } else if (result != ZANTREL_SUCCESS) {
        report.Problem(name,
                       Format("the running server's engine (process %ld) refuses this configuration: %ld (%s)", pid,
                              static_cast<long>(result), ZantrelResultName(static_cast<int>(result))),
                       "see the server's trace " + trace + " and docs/troubleshooting.md for the engine's code");
        forecast.Fail(Forecast::kEngine, static_cast<int>(result), "the engine refuses this configuration");
    } else {
        report.Ok(name, Format("a server runs (process %ld); its engine takes this configuration, %ld spectrum "
                               "entries (shared with any application that uses it now)",
                               pid, static_cast<long>(count)));
    }
}

}  // namespace

// Runs the checks in a fixed order and passes what each finds to the next: the registry's
// usability to CheckServer, the registration to the type library and engine checks, the camera's
// bus to CheckInstrument. The shared Forecast collects the failures. Bad arguments return 2 before
// a check has run; otherwise the report gives the exit code.
int RunInstall(const Options& options) {
    std::string config;
    std::string programFolder = ProgramFolder();
    for (size_t i = 0; i < options.arguments.size(); ++i) {
        const std::string& a = options.arguments[i];
        // An option given last, without its value, fails the bounds test and ends in the usage
        // message. The ++i takes the value, so the loop does not read it as an option.
        if (a == "--config" && i + 1 < options.arguments.size()) {
            config = options.arguments[++i];
        } else if (a == "--program-dir" && i + 1 < options.arguments.size()) {
            programFolder = options.arguments[++i];
        } else {
            std::fprintf(stderr, "usage: zantrel_check install [--config FILE] [--program-dir DIR] [--json]\n");
            return 2;
        }
    }
    std::string echo;
    // The arguments are joined with single spaces, without quotes: --config and /a/b.cfg become
    // "--config /a/b.cfg".
    for (const std::string& a : options.arguments) echo += (echo.empty() ? "" : " ") + a;
    Report report("install", config, options.json, stdout, echo);
    Forecast forecast;
    const bool registryUsable = CheckFolders(report, forecast);
    const Registration reg = CheckServer(report, registryUsable, forecast);
    CheckTypeLibrary(report, reg, forecast);
    Camera camera = CheckCamera(report, programFolder, forecast);
    CheckInstrument(report, config, camera, forecast);
    // Last, because it relies on the forecast the other checks have left: after a failure of the
    // server step it does not contact the server.
    CheckEngineInUse(report, config, reg, forecast);
    // Without a configuration the file and engine checks were skipped, so a forecast would rest on
    // too little.
    if (!config.empty()) {
        report.Predict("ZantrelInit", forecast.init, forecast.why);
        // A calibration is predicted only if it can be reached: after a successful ZantrelInit, or
        // after one whose only recorded failure is the temperature calibration. With other codes
        // the second line is left out.
        if (forecast.init == ZANTREL_SUCCESS || forecast.init == ZANTREL_NO_TEMPERATURE_CALIBRATION) {
            report.Predict("ZantrelCalibrate", forecast.calibrate, forecast.calibrateWhy);
        }
    }
    return report.Finish();
}

}  // namespace zcheck
