// Linux slice of the Win32 API: filled in by the platform layer.
#pragma once
