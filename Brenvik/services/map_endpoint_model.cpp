#include "services/map_endpoint_model.h"

#include <unordered_map>

#include "approval/text_case.h"

namespace brenvik::services {

namespace {

struct RegionEntry {
    double latitude;
    double longitude;
    const char* name;
};
using RegionTable = std::unordered_map<std::string, RegionEntry>;

// Each table is built on first use (function-local statics: one-time, thread-safe) and never
// changes afterwards.
const RegionTable& countryTable() {
    static const RegionTable table = {
        {"US", {39.828175, -98.5795, "United States"}},
        {"CA", {56.130366, -106.346771, "Canada"}},
        {"MX", {23.634501, -102.552784, "Mexico"}},
        {"GB", {54.702354, -3.276575, "United Kingdom"}},
        {"FR", {46.227638, 2.213749, "France"}},
        {"DE", {51.165691, 10.451526, "Germany"}},
        {"IT", {41.87194, 12.56738, "Italy"}},
        {"ES", {40.463667, -3.74922, "Spain"}},
        {"NL", {52.132633, 5.291266, "Netherlands"}},
        {"BE", {50.503887, 4.469936, "Belgium"}},
        {"CH", {46.818188, 8.227512, "Switzerland"}},
        {"AT", {47.516231, 14.550072, "Austria"}},
        {"SE", {60.128161, 18.643501, "Sweden"}},
        {"NO", {60.472024, 8.468946, "Norway"}},
        {"DK", {56.26392, 9.501785, "Denmark"}},
        {"FI", {61.92411, 25.748151, "Finland"}},
        {"PL", {51.919438, 19.145136, "Poland"}},
        {"RU", {61.52401, 105.318756, "Russia"}},
        {"UA", {48.379433, 31.16558, "Ukraine"}},
        {"IE", {53.41291, -8.24389, "Ireland"}},
        {"PT", {39.399872, -8.224454, "Portugal"}},
        {"GR", {39.074208, 21.824312, "Greece"}},
        {"CZ", {49.817492, 15.472962, "Czech Republic"}},
        {"RO", {45.943161, 24.966761, "Romania"}},
        {"HU", {47.162494, 19.503304, "Hungary"}},
        {"CN", {35.86166, 104.195397, "China"}},
        {"JP", {36.204824, 138.252924, "Japan"}},
        {"IN", {20.593684, 78.96288, "India"}},
        {"KR", {35.907757, 127.766922, "South Korea"}},
        {"SG", {1.352083, 103.819836, "Singapore"}},
        {"HK", {22.396428, 114.109497, "Hong Kong"}},
        {"TW", {23.69781, 120.960515, "Taiwan"}},
        {"TH", {15.870032, 100.992541, "Thailand"}},
        {"VN", {14.058324, 108.277199, "Vietnam"}},
        {"MY", {4.210484, 101.975766, "Malaysia"}},
        {"ID", {-0.789275, 113.921327, "Indonesia"}},
        {"PH", {12.879721, 121.774017, "Philippines"}},
        {"PK", {30.375321, 69.345116, "Pakistan"}},
        {"BD", {23.684994, 90.356331, "Bangladesh"}},
        {"TR", {38.963745, 35.243322, "Turkey"}},
        {"SA", {23.885942, 45.079162, "Saudi Arabia"}},
        {"AE", {23.424076, 53.847818, "United Arab Emirates"}},
        {"IL", {31.046051, 34.851612, "Israel"}},
        {"IQ", {33.223191, 43.679291, "Iraq"}},
        {"IR", {32.427908, 53.688046, "Iran"}},
        {"AU", {-25.274398, 133.775136, "Australia"}},
        {"NZ", {-40.9006, 174.886, "New Zealand"}},
        {"BR", {-14.235004, -51.92528, "Brazil"}},
        {"AR", {-38.416097, -63.616672, "Argentina"}},
        {"CL", {-35.675147, -71.542969, "Chile"}},
        {"CO", {4.570868, -74.297333, "Colombia"}},
        {"PE", {-9.189967, -75.015152, "Peru"}},
        {"VE", {6.42375, -66.58973, "Venezuela"}},
        {"ZA", {-30.559482, 22.937506, "South Africa"}},
        {"EG", {26.820553, 30.802498, "Egypt"}},
        {"NG", {9.081999, 8.675277, "Nigeria"}},
        {"KE", {-0.023559, 37.906193, "Kenya"}},
        {"MA", {31.791702, -7.09262, "Morocco"}},
        {"ET", {9.145, 40.489673, "Ethiopia"}},
        {"GH", {7.946527, -1.023194, "Ghana"}},
        {"KP", {40.339852, 127.510093, "North Korea"}},
        {"MM", {21.913965, 95.956223, "Myanmar"}},
        {"KH", {12.565679, 104.990963, "Cambodia"}},
        {"LK", {7.873054, 80.771797, "Sri Lanka"}},
        {"NP", {28.394857, 84.124008, "Nepal"}},
        {"AF", {33.93911, 67.709953, "Afghanistan"}},
        {"KZ", {48.019573, 66.923684, "Kazakhstan"}},
        {"UZ", {41.377491, 64.585262, "Uzbekistan"}},
    };
    return table;
}

const RegionTable& stateTable() {
    static const RegionTable table = {
        {"AL", {32.806671, -86.79113, "Alabama"}},
        {"AK", {61.370716, -152.404419, "Alaska"}},
        {"AZ", {33.729759, -111.431221, "Arizona"}},
        {"AR", {34.969704, -92.373123, "Arkansas"}},
        {"CA", {36.116203, -119.681564, "California"}},
        {"CO", {39.059811, -105.311104, "Colorado"}},
        {"CT", {41.597782, -72.755371, "Connecticut"}},
        {"DE", {39.318523, -75.507141, "Delaware"}},
        {"FL", {27.766279, -81.686783, "Florida"}},
        {"GA", {33.040619, -83.643074, "Georgia"}},
        {"HI", {21.094318, -157.498337, "Hawaii"}},
        {"ID", {44.240459, -114.478828, "Idaho"}},
        {"IL", {40.349457, -88.986137, "Illinois"}},
        {"IN", {39.849426, -86.258278, "Indiana"}},
        {"IA", {42.011539, -93.210526, "Iowa"}},
        {"KS", {38.5266, -96.726486, "Kansas"}},
        {"KY", {37.66814, -84.670067, "Kentucky"}},
        {"LA", {31.169546, -91.867805, "Louisiana"}},
        {"ME", {44.693947, -69.381927, "Maine"}},
        {"MD", {39.063946, -76.802101, "Maryland"}},
        {"MA", {42.230171, -71.530106, "Massachusetts"}},
        {"MI", {43.326618, -84.536095, "Michigan"}},
        {"MN", {45.694454, -93.900192, "Minnesota"}},
        {"MS", {32.741646, -89.678696, "Mississippi"}},
        {"MO", {38.456085, -92.288368, "Missouri"}},
        {"MT", {46.921925, -110.454353, "Montana"}},
        {"NE", {41.12537, -98.268082, "Nebraska"}},
        {"NV", {38.313515, -117.055374, "Nevada"}},
        {"NH", {43.452492, -71.563896, "New Hampshire"}},
        {"NJ", {40.298904, -74.521011, "New Jersey"}},
        {"NM", {34.840515, -106.248482, "New Mexico"}},
        {"NY", {42.165726, -74.948051, "New York"}},
        {"NC", {35.630066, -79.806419, "North Carolina"}},
        {"ND", {47.528912, -99.784012, "North Dakota"}},
        {"OH", {40.388783, -82.764915, "Ohio"}},
        {"OK", {35.565342, -96.928917, "Oklahoma"}},
        {"OR", {44.572021, -122.070938, "Oregon"}},
        {"PA", {40.590752, -77.209755, "Pennsylvania"}},
        {"RI", {41.680893, -71.51178, "Rhode Island"}},
        {"SC", {33.856892, -80.945007, "South Carolina"}},
        {"SD", {44.299782, -99.438828, "South Dakota"}},
        {"TN", {35.747845, -86.692345, "Tennessee"}},
        {"TX", {31.054487, -97.563461, "Texas"}},
        {"UT", {40.150032, -111.862434, "Utah"}},
        {"VT", {44.045876, -72.710686, "Vermont"}},
        {"VA", {37.769337, -78.169968, "Virginia"}},
        {"WA", {47.400902, -121.490494, "Washington"}},
        {"WV", {38.491226, -80.954453, "West Virginia"}},
        {"WI", {44.268543, -89.616508, "Wisconsin"}},
        {"WY", {42.755966, -107.30249, "Wyoming"}},
        {"DC", {38.897438, -77.026817, "District of Columbia"}},
    };
    return table;
}
const RegionTable& pseudoRegionTable() {
    static const RegionTable table = {
        {"LCL", {10.0, -30.0, "Local Network"}},
    };
    return table;
}

std::optional<MapEndpointModel> endpoint(const RegionTable& table, const std::string& key, std::string regionCode) {
    auto found = table.find(key);
    if (found == table.end()) return std::nullopt;
    return MapEndpointModel{std::move(regionCode), found->second.name, found->second.latitude, found->second.longitude};
}

constexpr std::string_view kStatePrefix = "US-";

}  // namespace

std::optional<MapEndpointModel> MapEndpointModel::lookup(std::string_view regionCode) {
    if (regionCode.empty()) return std::nullopt;
    std::string upper = cg::approval_text::uppercased(regionCode);
    // A state of the United States, as ISO 3166-2 writes it.
    if (upper.size() > kStatePrefix.size() && upper.compare(0, kStatePrefix.size(), kStatePrefix) == 0) {
        const std::string state = upper.substr(kStatePrefix.size());
        if (cg::approval_text::graphemeCount(state) == 2) return endpoint(stateTable(), state, std::move(upper));
        return std::nullopt;
    }
    if (cg::approval_text::graphemeCount(upper) == 3) {
        if (auto pseudo = endpoint(pseudoRegionTable(), upper, upper)) return pseudo;
    }
    // Two-letter codes are countries; the country table holds nothing else.
    return endpoint(countryTable(), upper, upper);
}

const std::vector<MapEndpointModel>& MapEndpointModel::staticEndpoints() {
    static const std::vector<MapEndpointModel> endpoints = {*lookup("LCL")};
    return endpoints;
}

}  // namespace brenvik::services
