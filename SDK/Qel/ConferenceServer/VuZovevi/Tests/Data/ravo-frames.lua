-- Takes the "QE" frames of the manager connection apart: the 8-byte header
-- (magic, flags, 32-bit big-endian length), then the document, handed to
-- Wireshark's own XML dissector. The ports come from RAVO_PORTS (a comma-
-- separated list).
local ravo = Proto("ravoqe", "RAVO frames")
local f_length = ProtoField.uint32("ravoqe.length", "Length")
ravo.fields = {f_length}
local xml = Dissector.get("xml")

function ravo.dissector(tvb, pinfo, tree)
    local offset = 0
    local total = tvb:len()
    while offset < total do
        local left = total - offset
        if left < 8 then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
            return total
        end
        local length = tvb(offset + 4, 4):uint()
        if left < 8 + length then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = 8 + length - left
            return total
        end
        pinfo.cols.protocol = "RAVO"
        local item = tree:add(ravo, tvb(offset, 8 + length))
        item:add(f_length, tvb(offset + 4, 4))
        xml:call(tvb(offset + 8, length):tvb(), pinfo, item)
        offset = offset + 8 + length
    end
    return offset
end

local ports = os.getenv("RAVO_PORTS") or ""
for port in string.gmatch(ports, "%d+") do
    DissectorTable.get("tcp.port"):add(tonumber(port), ravo)
end
