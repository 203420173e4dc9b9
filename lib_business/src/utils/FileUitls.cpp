/*
 * Passes the Documents folder lookup on to the platform layer's documentsFolder().
 */
#include "FileUitls.h"

#include "zent/pal/documents.h"

std::string FileUitls::getDocumentPath() { return zent::pal::documentsFolder(); }
