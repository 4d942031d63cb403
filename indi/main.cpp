// indi_ccdsim_ccd: the entry points indiserver's driver protocol calls.
#include <memory>

#include "indi/ccdsim_driver.h"

namespace {
// Passes the C-style entry points of the INDI driver protocol on to one driver object. The object
// is built during static initialization, so it exists before the first message is read. The
// handlers for switches, text and numbers return a bool that is dropped here, because these entry
// points return void.
std::unique_ptr<ccdindi::CcdsimDriver> driver(new ccdindi::CcdsimDriver());
}

void ISGetProperties(const char* dev) { driver->ISGetProperties(dev); }

void ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[], int n) {
  driver->ISNewSwitch(dev, name, states, names, n);
}

void ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) {
  driver->ISNewText(dev, name, texts, names, n);
}

void ISNewNumber(const char* dev, const char* name, double values[], char* names[], int n) {
  driver->ISNewNumber(dev, name, values, names, n);
}

void ISNewBLOB(const char* dev, const char* name, int sizes[], int blobsizes[], char* blobs[], char* formats[],
               char* names[], int n) {
  driver->ISNewBLOB(dev, name, sizes, blobsizes, blobs, formats, names, n);
}

void ISSnoopDevice(XMLEle* root) { driver->ISSnoopDevice(root); }
