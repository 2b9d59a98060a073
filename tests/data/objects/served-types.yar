// Rules written for the served files of served-types.pcap: each names the
// one file it is for, and one is for none of them.
rule pe_executable : executable windows {
    meta:
        description = "an MZ stub pointing at a PE header"
        score = 80
    condition:
        uint16(0) == 0x5a4d and uint32(uint32(0x3c)) == 0x00004550
}

rule elf_executable : executable {
    condition:
        uint32(0) == 0x464c457f
}

rule pdf_document {
    meta:
        kind = "document"
    strings:
        $magic = "%PDF-1." ascii
        $eof = "%%EOF"
    condition:
        $magic at 0 and $eof
}

rule pdf_with_second_part {
    strings:
        $second = "%second"
    condition:
        pdf_document and $second
}

rule zip_holding_notes : archive {
    strings:
        $local = { 50 4B 03 04 [22] 09 00 }
        $name = "notes.txt"
    condition:
        $local and $name
}

rule png_image {
    strings:
        $signature = { 89 50 4E 47 0D 0A 1A 0A }
        $ihdr = /\x00\x00\x00\x0dIHDR\x00\x00\x00[\x01-\x20]/
    condition:
        $signature at 0 and $ihdr
}

rule nothing_served : never {
    strings:
        $a = "this text is in no served file"
    condition:
        $a
}
