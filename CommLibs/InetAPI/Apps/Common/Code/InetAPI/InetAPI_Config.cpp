#include "InetAPI_Config.h"

#include "CLibraryUtils.h"

namespace InetAPI {

void setSslLibraryInit(vrint32 value) { linksec::stream::openssl::CLibraryUtils::setLibrarySwitch(value); }

}  // namespace InetAPI
