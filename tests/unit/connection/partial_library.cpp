// A helper library that lacks most exports, for the binding's missing-export path.
#include "korvavpn.h"

extern "C" {

KORVAVPN_API const char* KORVAVPN_CALL CheckFirewallRule(void)
{
    return "partial library";
}

}  // extern "C"
