#!/usr/bin/env python3
"""Writes di_issuer_prefixes.inc, the bank-card issuer prefix tables of the card validators.

Each issuer's list is the prefixes below (every width, as the issuer publishes them) plus, for
the issuers whose 6-digit list is only begun here, the 6-digit prefixes of
bank-card-issuer-prefixes.tsv from the shared data directory. Run once when a list changes and
commit the output; nothing reads the data file at run time:

    ./gen_issuer_prefixes.py ../../../../../shared/data/bank-card-issuer-prefixes.tsv
"""

import collections
import csv
import os
import sys

# (validator id, type, widths as "width x count", prefixes).
LISTED = [
    (53, "ValidatorBankCardNumberGongShang", "4×1, 5×2, 6×417, 7×2, 8×15", [
        "9558", "53098", "45806", "955887", "955880", "900010", "900000", "628288",
        "6253098", "6245806", "62844801", "62594270", "62594260", "62594250", "62592340", "62592320",
        "62592310", "62458071", "62451811", "62451810", "62451804", "62137320", "62137310", "62013102",
        "62013101",
    ]),
    (54, "ValidatorBankCardNumberNongYe", "3×1, 5×7, 6×63, 7×2, 8×1", [
        "103", "95599", "95598", "95597", "95596", "95595", "53591", "49102",
        "628346", "628269", "628268", "625998", "625997", "6353591", "6349102", "62844803",
    ]),
    (55, "ValidatorBankCardNumberZhongGuo", "6×157, 7×10, 8×1", [
        "628388", "628313", "628312", "627028", "627027", "6227899", "6227898", "6227897",
        "6227896", "6227895", "6227894", "6227893", "6227892", "6227891", "6227890", "62844802",
    ]),
    (56, "ValidatorBankCardNumberJianShe", "5×2, 6×82, 7×3, 8×1, 9×2", [
        "53243", "53242", "628366", "628317", "628316", "628266", "625966", "5544033",
        "5491031", "5453242", "62844800", "622280193", "436742193",
    ]),
    (57, "ValidatorBankCardNumberJiaoTong", "5×2, 6×43, 7×4, 8×4", [
        "53783", "49104", "955593", "955592", "955591", "955590", "628218", "6653783",
        "6649104", "0053783", "0049104", "66601428", "66405512", "00601428", "00405512",
    ]),
    (58, "ValidatorBankCardNumberYouChu", "6×43, 8×6", [
        "955100", "628310", "625919", "625605", "625603", "625586", "625368", "625367",
        "623699", "623698", "623686", "623677", "623676", "623219", "623218", "622835",
        "622812", "622811", "622810", "622199", "622189", "622188", "622187", "622183",
        "622182", "622181", "622180", "622151", "622150", "621799", "621798", "621797",
        "621674", "621622", "621599", "621582", "621285", "621098", "621096", "621095",
        "620529", "620062", "518905", "62218851", "62218850", "62218849", "62215051", "62215050",
        "62215049",
    ]),
    (59, "ValidatorBankCardNumberZhaoShang", "6×72", [
        "690755", "645621", "628362", "628290", "628262",
    ]),
    (60, "ValidatorBankCardNumberGuangDa", "3×1, 5×1, 6×60", [
        "303", "90030", "628202", "628201", "625981", "625980", "625979",
    ]),
    (61, "ValidatorBankCardNumberXingYe", "6×12", [
        "622922", "622909", "622902", "622901", "527414", "524070", "523036", "486861",
        "486494", "486493", "451290", "451289",
    ]),
    (62, "ValidatorBankCardNumberMinSheng", "6×58", [
        "900003", "628258", "625913", "625912", "625911",
    ]),
    (63, "ValidatorBankCardNumberZhongXin", "6×69", [
        "968809", "968808", "968807", "628372", "628371",
    ]),
    (64, "ValidatorBankCardNumberPingAn", "6×32", [
        "998808", "998802", "998801", "998800", "628296", "625825", "625823", "625361",
        "625360", "622983", "622539", "622538", "622536", "622535", "622526", "622525",
        "622157", "622156", "622155", "620010", "531659", "528020", "526855", "483536",
        "435745", "435744", "415753", "415752", "412963", "412962", "356869", "356868",
    ]),
    (65, "ValidatorBankCardNumberGuangFa", "4×1, 6×42, 7×3, 8×1", [
        "9111", "911121", "685800", "628260", "628259", "625810", "625809", "625808",
        "625807", "625806", "625805", "625072", "625071", "623506", "623259", "622568",
        "622560", "622559", "622558", "622557", "622556", "622555", "621462", "620037",
        "558894", "552794", "548844", "528931", "520382", "520152", "518364", "491038",
        "491037", "491036", "491035", "491034", "491032", "487013", "436769", "436768",
        "428911", "406366", "406365", "6858009", "6858001", "6858000", "62364873",
    ]),
    (66, "ValidatorBankCardNumberPuFa", "6×15", [
        "622521", "622518", "622517", "622177", "525998", "517650", "515672", "498451",
        "456418", "418152", "404739", "404738", "365852", "365851", "365850",
    ]),
    (68, "ValidatorBankCardNumberHuaXia", "6×24", [
        "999999", "628318", "625969", "625968", "625967", "623292", "623023", "623022",
        "623021", "623020", "622638", "622637", "622636", "622633", "622632", "622631",
        "622630", "621222", "620552", "539868", "539867", "528709", "528708", "523959",
    ]),
    (69, "ValidatorBankCardNumberHengFeng", "6×4", [
        "940034", "625191", "623078", "622384",
    ]),
    (70, "ValidatorBankCardNumberZheShang", "6×4, 8×1, 10×9", [
        "628324", "625821", "622309", "621019", "62326528", "6223097910", "6223096510", "6223093380",
        "6223093370", "6223093330", "6223093320", "6223093310", "6223092900", "6223091100",
    ]),
    (71, "ValidatorBankCardNumberBoHai", "6×5, 8×1", [
        "625122", "622884", "622684", "621453", "621268", "62053803",
    ]),
    (72, "ValidatorBankCardNumberBeiJing", "6×18", [
        "628203", "625816", "623562", "623561", "623283", "623111", "622853", "622852",
        "622851", "622163", "621468", "621420", "621030", "602969", "522001", "422161",
        "422160", "421317",
    ]),
    (73, "ValidatorBankCardNumberJiangSu", "6×14, 8×1", [
        "940076", "628210", "625902", "623279", "622876", "622873", "622447", "622422",
        "622283", "622173", "622131", "621579", "621076", "504923", "62844805",
    ]),
    (74, "ValidatorBankCardNumberXiAn", "6×6", [
        "628345", "625167", "623277", "623165", "622981", "622136",
    ]),
    (75, "ValidatorBankCardNumberDaTong", "6×2", [
        "622925", "622395",
    ]),
    (76, "ValidatorBankCardNumberHaiNan", "6×1", [
        "623621",
    ]),
    (77, "ValidatorBankCardNumberHeBei", "6×8, 8×1", [
        "940046", "628321", "625598", "623582", "623000", "622921", "622499", "622498",
        "62326568",
    ]),
    (78, "ValidatorBankCardNumberJiLin", "6×8", [
        "622440", "940047", "940012", "622178", "622865", "622179", "628358", "623131",
    ]),
    (79, "ValidatorBankCardNumberNingXia", "6×9, 8×1", [
        "628214", "625529", "625335", "621417", "622428", "623089", "623200", "621529",
        "622429", "62326574",
    ]),
    (80, "ValidatorBankCardNumberNingBo", "6×6", [
        "622778", "622318", "622282", "621418", "520194", "512431",
    ]),
    (81, "ValidatorBankCardNumberZhengZhou", "5×1, 6×4, 8×1", [
        "96828", "940056", "625163", "623531", "622421", "62326540",
    ]),
    (82, "ValidatorBankCardNumberHaErBin", "6×13, 8×1", [
        "940049", "622425", "621577", "622809", "628224", "625119", "625577", "625952",
        "621752", "533742", "553528", "521518", "405585", "62326501",
    ]),
    (83, "ValidatorBankCardNumberWuLuMuQi", "6×10", [
        "940001", "628278", "625503", "625502", "625155", "625135", "622476", "622143",
        "621754", "621751",
    ]),
    (84, "ValidatorBankCardNumberHuiShang", "6×17", [
        "628251", "625828", "625700", "625652", "625358", "623664", "623291", "623203",
        "622879", "622877", "622651", "622366", "622340", "622327", "622137", "621775",
        "603601",
    ]),
    (85, "ValidatorBankCardNumberJiangXiNongXinShe", "6×7", [
        "628392", "625992", "623092", "622683", "622682", "622681", "621592",
    ]),
]

# Issuers whose 6-digit list is completed from the data file.
COMPLETED = {53, 54, 55, 56, 57, 59, 60, 62, 63}


def main():
    tsv = sys.argv[1]
    extra = collections.defaultdict(list)
    with open(tsv, encoding="utf-8", newline="") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            vid = int(row["validator_id"])
            prefix = row["prefix"]
            assert vid in COMPLETED, row
            assert len(prefix) == 6 and prefix.isdigit(), row
            extra[vid].append(prefix)

    out = []
    out.append("// Generated by gen_issuer_prefixes.py from its prefix lists and")
    out.append("// bank-card-issuer-prefixes.tsv; do not edit.")
    out.append("// Bank-card issuer prefixes by validator id, grouped by width, each group sorted.")
    out.append("")
    table = []
    for vid, name, widths, prefixes in LISTED:
        merged = list(prefixes)
        if vid in COMPLETED:
            for p in extra[vid]:
                if p not in merged:
                    merged.append(p)
        by_width = collections.defaultdict(set)
        for p in merged:
            by_width[len(p)].add(p)
        # Every width other than 6 is listed in full, and so is every 6-digit list that is
        # not completed from the data file.
        for part in widths.split(", "):
            w, n = (int(x) for x in part.split("\u00d7"))
            if w != 6 or vid not in COMPLETED:
                assert len(by_width[w]) == n, (vid, w, n, len(by_width[w]))
        short = name[len("ValidatorBankCardNumber"):]
        groups = []
        for w in sorted(by_width):
            arr = "k%s%d" % (short, w)
            items = sorted(by_width[w])
            out.append("constexpr std::string_view %s[] = {" % arr)
            line = "   "
            for p in items:
                piece = ' "%s",' % p
                if len(line) + len(piece) > 99:
                    out.append(line)
                    line = "   "
                line += piece
            out.append(line)
            out.append("};")
            groups.append("{%d, %s}" % (w, arr))
        out.append("constexpr PrefixGroup k%s[] = {%s};" % (short, ", ".join(groups)))
        out.append("")
        table.append((vid, short))
    out.append("constexpr IssuerPrefixes kIssuerPrefixes[] = {")
    for vid, short in table:
        out.append("    {%d, k%s}," % (vid, short))
    out.append("};")
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "di_issuer_prefixes.inc")
    with open(target, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
