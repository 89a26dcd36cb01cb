/*
 * Defines the key lists the header declares. Each array's length is part of its declared type, so
 * adding or removing a key means changing the count both here and in the header. A snapshot reads
 * the first list before the second.
 */
#include "core/sensor_keys.h"

namespace orvane {

const std::array<std::string_view, 47> fltTemperatureKeys{
    "TCDX", "TCHP", "TCMb",                                                  //
    "Tp01", "Tp02", "Tp03", "Tp04", "Tp05", "Tp06", "Tp07", "Tp08", "Tp09",  //
    "Tp0A", "Tp0B", "Tp0C", "Tp0D", "Tp0F", "Tp0G", "Tp0H", "Tp0J", "Tp0L",  //
    "Tp0P", "Tp0S", "Tp0T", "Tp0W", "Tp0X", "Tp0b",                          //
    "Tg05", "Tg0D", "Tg0L", "Tg0T", "Tg0f", "Tg0j",                          //
    "Tm02", "Tm06", "Tm08", "Tm09",                                          //
    "TRDX", "TMVR", "TPDX", "TH0x", "TH0A", "TH0B", "TAOL", "TA0P", "TS0P", "TB0T"};

const std::array<std::string_view, 3> ioftTemperatureKeys{"TG0B", "TG0H", "TG0V"};

}  // namespace orvane
