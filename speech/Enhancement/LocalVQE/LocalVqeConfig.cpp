/*
 * Returns a value-initialised config with every member at its declared default.
 */
#include "speech/Enhancement/LocalVQE/LocalVqeConfig.h"

namespace tesselaudio {

LocalVqeConfig LocalVqeConfig::default_() { return {}; }

}  // namespace tesselaudio
