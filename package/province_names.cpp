/*
 * Supplies the fixed table of 34 province names, each as GBK bytes and as UTF-8, through one
 * accessor returning a reference to a constant array.
 */
#include "package/province_names.h"

namespace pelmora {

const std::array<ProvinceName, kProvinceCount>& ProvinceNames() {
    // Built at compile time, so the reference stays valid for the whole run and needs no
    // initialization order. A missing row would still compile and leave null pointers at the end.
    // GBK takes two bytes for each of these characters, so the longest names, with three, need six
    // bytes.
    static constexpr std::array<ProvinceName, kProvinceCount> kNames = {{
        {"\xb1\xb1\xbe\xa9", "北京"},
        {"\xc9\xcf\xba\xa3", "上海"},
        {"\xcc\xec\xbd\xf2", "天津"},
        {"\xd6\xd8\xc7\xec", "重庆"},
        {"\xba\xda\xc1\xfa\xbd\xad", "黑龙江"},
        {"\xbc\xaa\xc1\xd6", "吉林"},
        {"\xc1\xc9\xc4\xfe", "辽宁"},
        {"\xc4\xda\xc3\xc9\xb9\xc5", "内蒙古"},
        {"\xba\xd3\xb1\xb1", "河北"},
        {"\xc9\xbd\xce\xf7", "山西"},
        {"\xc9\xc2\xce\xf7", "陕西"},
        {"\xc9\xbd\xb6\xab", "山东"},
        {"\xd0\xc2\xbd\xae", "新疆"},
        {"\xce\xf7\xb2\xd8", "西藏"},
        {"\xc7\xe0\xba\xa3", "青海"},
        {"\xb8\xca\xcb\xe0", "甘肃"},
        {"\xc4\xfe\xcf\xc4", "宁夏"},
        {"\xba\xd3\xc4\xcf", "河南"},
        {"\xbd\xad\xcb\xd5", "江苏"},
        {"\xba\xfe\xb1\xb1", "湖北"},
        {"\xd5\xe3\xbd\xad", "浙江"},
        {"\xb0\xb2\xbb\xd5", "安徽"},
        {"\xb8\xa3\xbd\xa8", "福建"},
        {"\xbd\xad\xce\xf7", "江西"},
        {"\xba\xfe\xc4\xcf", "湖南"},
        {"\xb9\xf3\xd6\xdd", "贵州"},
        {"\xcb\xc4\xb4\xa8", "四川"},
        {"\xb9\xe3\xb6\xab", "广东"},
        {"\xd4\xc6\xc4\xcf", "云南"},
        {"\xb9\xe3\xce\xf7", "广西"},
        {"\xba\xa3\xc4\xcf", "海南"},
        {"\xcf\xe3\xb8\xdb", "香港"},
        {"\xb0\xc4\xc3\xc5", "澳门"},
        {"\xcc\xa8\xcd\xe5", "台湾"},
    }};
    return kNames;
}

}  // namespace pelmora
