-- Wireshark dissector for the packets of the wireless sensor network kit's
-- hub link, as vantro-hub trace --pcap writes them (link type USER0, 147:
-- byte 0 of each record bit 0 the direction, 1 = to the host, bit 1 bytes
-- outside any packet), as they cross a ser2net raw TCP port (set the port
-- under Preferences > Protocols > VANTRO, or -o vantro.tcp_port:N), and in
-- a USB capture of the FTDI bridge (after Wireshark's ftdi-ft dissector).
--
-- Enable: copy to ~/.local/lib/wireshark/plugins/ (or the global Lua plugin
-- folder, tshark -G folders), or run tshark -X lua_script:vantro.lua.
--
--   command (host to device): [1 << 4 | address] [command type] [length, 2 bytes LE] payload
--   reply (device to host):   [address << 4 | 1] [error flag] [length, 2 bytes LE] body
--   error body:               identifier: template NUL arguments (form feed between) [NUL]

local vantro = Proto("vantro", "Vantro hub link")

local HUB_ADDR = 2

-- The hub's commands (at the hub's address) and the generic queries (any).
local hub_commands = {
  [1] = "data", [2] = "read-reg", [3] = "write-reg", [4] = "rssi", [5] = "cal", [6] = "config",
  [123] = "version",
}
local generic_queries = { [121] = "type", [122] = "name", [123] = "version", [124] = "error" }
local text_replies = { [121] = true, [122] = true, [123] = true }

local function command_name(addr, cmd)
  if addr == HUB_ADDR and hub_commands[cmd] then return hub_commands[cmd] end
  return generic_queries[cmd]
end

local direction_names = { [0] = "to device", [1] = "to host" }

local f = {
  direction = ProtoField.uint8("vantro.direction", "Direction", base.DEC, direction_names),
  addr = ProtoField.uint8("vantro.addr", "Device address", base.DEC),
  src = ProtoField.uint8("vantro.src", "Source", base.DEC, nil, 0xF0),
  dst = ProtoField.uint8("vantro.dst", "Destination", base.DEC, nil, 0x0F),
  cmd = ProtoField.uint8("vantro.cmd", "Command type", base.DEC),
  cmd_name = ProtoField.string("vantro.cmd_name", "Command"),
  len = ProtoField.uint16("vantro.len", "Length", base.DEC),
  payload = ProtoField.bytes("vantro.payload", "Payload"),
  reg = ProtoField.uint16("vantro.reg", "Register", base.HEX),
  value = ProtoField.uint8("vantro.value", "Value", base.HEX),
  error = ProtoField.bool("vantro.error", "Error reply"),
  error_flag = ProtoField.uint8("vantro.error_flag", "Error flag", base.DEC),
  body = ProtoField.bytes("vantro.body", "Body"),
  text = ProtoField.string("vantro.text", "Text"),
  err_id = ProtoField.string("vantro.err_id", "Error identifier"),
  err_template = ProtoField.string("vantro.err_template", "Error template"),
  err_args = ProtoField.string("vantro.err_args", "Error arguments"),
  response_in = ProtoField.framenum("vantro.response_in", "Reply in", base.NONE, frametype.RESPONSE),
  request_in = ProtoField.framenum("vantro.request_in", "Command in", base.NONE, frametype.REQUEST),
  stray = ProtoField.bytes("vantro.stray", "Bytes outside any packet"),
}
vantro.fields = f

local e_malformed = ProtoExpert.new("vantro.malformed", "Malformed header", expert.group.MALFORMED, expert.severity.ERROR)
local e_stray = ProtoExpert.new("vantro.stray.expert", "Bytes outside any packet", expert.group.PROTOCOL, expert.severity.WARN)
local e_short = ProtoExpert.new("vantro.short", "Packet shorter than its length", expert.group.MALFORMED, expert.severity.WARN)
vantro.experts = { e_malformed, e_stray, e_short }

vantro.prefs.tcp_port = Pref.uint("ser2net raw TCP port", 0, "TCP port of a ser2net raw connection to the hub (0: none)")

-- Replies answer commands in order, per conversation: worked out on the
-- first pass, read back on later ones.
local waiting = {}   -- conversation key -> list of {frame, addr, cmd}
local answers = {}   -- reply frame -> {frame, addr, cmd}
local answered = {}  -- command frame -> reply frame

local function conv_key(pinfo)
  if pinfo.src_port ~= 0 or pinfo.dst_port ~= 0 then
    local a, b = tostring(pinfo.src) .. ":" .. pinfo.src_port, tostring(pinfo.dst) .. ":" .. pinfo.dst_port
    if a > b then a, b = b, a end
    return a .. "-" .. b
  end
  return "link"
end

local function dissect_packet(tvb, pinfo, tree, to_host, key)
  local n = tvb:len()
  local t = tree:add(vantro, tvb(), "Vantro " .. (to_host and "reply" or "command"))
  t:add(f.direction, to_host and 1 or 0):set_generated()
  if n < 4 then
    t:add_proto_expert_info(e_short)
    return
  end
  local b0 = tvb(0, 1):uint()
  local length = tvb(2, 2):le_uint()
  local body_len = math.min(n - 4, length)
  t:add(f.src, tvb(0, 1))
  t:add(f.dst, tvb(0, 1))
  key = key or conv_key(pinfo)
  if not to_host then
    local addr = bit.band(b0, 0x0F)
    local cmd = tvb(1, 1):uint()
    local name = command_name(addr, cmd)
    t:add(f.addr, tvb(0, 1), addr)
    t:add(f.cmd, tvb(1, 1))
    if name then t:add(f.cmd_name, name):set_generated() end
    t:add_le(f.len, tvb(2, 2))
    if bit.rshift(b0, 4) ~= 1 or cmd > 124 then t:add_proto_expert_info(e_malformed) end
    if body_len > 0 then t:add(f.payload, tvb(4, body_len)) end
    if addr == HUB_ADDR and (cmd == 2 or cmd == 3) and body_len >= 2 then
      t:add_le(f.reg, tvb(4, 2))
      if cmd == 3 and body_len >= 3 then t:add(f.value, tvb(6, 1)) end
    end
    if not pinfo.visited then
      waiting[key] = waiting[key] or {}
      table.insert(waiting[key], { frame = pinfo.number, addr = addr, cmd = cmd })
    end
    if answered[pinfo.number] then t:add(f.response_in, answered[pinfo.number]) end
    pinfo.cols.info = string.format("Command %s (%d) to %d%s", name or "?", cmd, addr,
      (addr == HUB_ADDR and (cmd == 2 or cmd == 3) and body_len >= 2) and
        string.format(" reg 0x%04x", tvb(4, 2):le_uint()) or "")
  else
    local addr = bit.rshift(b0, 4)
    local flag = tvb(1, 1):uint()
    t:add(f.addr, tvb(0, 1), addr)
    t:add(f.error_flag, tvb(1, 1))
    t:add(f.error, tvb(1, 1), flag ~= 0)
    t:add_le(f.len, tvb(2, 2))
    if not pinfo.visited then
      local q = waiting[key]
      if q and #q > 0 then
        answers[pinfo.number] = table.remove(q, 1)
        answered[answers[pinfo.number].frame] = pinfo.number
      end
    end
    local req = answers[pinfo.number]
    local name
    if req then
      name = command_name(req.addr, req.cmd)
      t:add(f.request_in, req.frame)
      t:add(f.cmd, req.cmd):set_generated()
      if name then t:add(f.cmd_name, name):set_generated() end
    end
    if body_len > 0 then t:add(f.body, tvb(4, body_len)) end
    local info = string.format("Reply%s from %d", name and (" to " .. name) or "", addr)
    if flag ~= 0 and body_len > 0 then
      -- identifier-and-template up to the first NUL, arguments to the next
      local raw = tvb(4, body_len):raw()
      local nul = raw:find("\0", 1, true)
      local idt = nul and raw:sub(1, nul - 1) or raw
      local args = ""
      if nul and nul < #raw then
        local nul2 = raw:find("\0", nul + 1, true)
        args = raw:sub(nul + 1, (nul2 or (#raw + 1)) - 1)
      end
      local colon = idt:find(":", 1, true)
      local id = colon and idt:sub(1, colon - 1) or idt
      local template = colon and idt:sub(colon + 1):gsub("^ +", "") or ""
      t:add(f.err_id, tvb(4, #idt), id)
      t:add(f.err_template, tvb(4, #idt), template)
      if #args > 0 then t:add(f.err_args, tvb(4 + nul, #args), (args:gsub("\f", ", "))) end
      info = info .. ": error " .. id
    elseif flag == 0 and req and text_replies[req.cmd] and body_len > 0 then
      t:add(f.text, tvb(4, body_len), (tvb(4, body_len):raw():gsub("%z$", "")))
      info = info .. ": " .. tvb(4, body_len):raw():gsub("%z$", "")
    elseif flag == 0 and req and req.addr == HUB_ADDR and req.cmd == 2 and body_len == 1 then
      t:add(f.value, tvb(4, 1))
      info = info .. string.format(": 0x%02x", tvb(4, 1):uint())
    end
    pinfo.cols.info = info
  end
  if n - 4 < length then t:add_proto_expert_info(e_short) end
end

-- Records of vantro-hub trace --pcap.
function vantro.dissector(tvb, pinfo, tree)
  if tvb:len() < 1 then return 0 end
  pinfo.cols.protocol = "VANTRO"
  local ph = tvb(0, 1):uint()
  local to_host = bit.band(ph, 1) ~= 0
  local rest = tvb(1):tvb()
  if bit.band(ph, 2) ~= 0 then
    local t = tree:add(vantro, rest(), "Vantro bytes outside any packet")
    t:add(f.direction, to_host and 1 or 0):set_generated()
    t:add(f.stray, rest())
    t:add_proto_expert_info(e_stray)
    pinfo.cols.info = string.format("%d bytes outside any packet (%s)", rest:len(), direction_names[to_host and 1 or 0])
    return tvb:len()
  end
  pinfo.cols.src = to_host and "device" or "host"
  pinfo.cols.dst = to_host and "host" or "device"
  dissect_packet(rest, pinfo, tree, to_host, "link")
  return tvb:len()
end

-- A ser2net raw port: the direction from the port, packets by their lengths.
local vantro_tcp = Proto("vantro_tcp", "Vantro hub link over TCP")

local function pdu_len(tvb, pinfo, offset)
  if tvb:len() - offset < 4 then return -DESEGMENT_ONE_MORE_SEGMENT end
  return 4 + tvb(offset + 2, 2):le_uint()
end

local function tcp_pdu(tvb, pinfo, tree)
  pinfo.cols.protocol = "VANTRO"
  dissect_packet(tvb, pinfo, tree, pinfo.src_port == vantro.prefs.tcp_port)
  return tvb:len()
end

function vantro_tcp.dissector(tvb, pinfo, tree)
  dissect_tcp_pdus(tvb, tree, 4, pdu_len, tcp_pdu)
  return tvb:len()
end

local registered_port = 0
function vantro.prefs_changed()
  local tcp = DissectorTable.get("tcp.port")
  if registered_port ~= 0 then tcp:remove(registered_port, vantro_tcp) end
  registered_port = vantro.prefs.tcp_port
  if registered_port ~= 0 then tcp:add(registered_port, vantro_tcp) end
end

-- Under an FTDI bridge in a USB capture (QEMU's usb-serial pcap=, usbmon):
-- Wireshark's ftdi-ft dissector takes the serial bytes out of the bulk
-- transfers; this post-dissector puts them back into packets across
-- transfers (worked out on the first pass) and decodes each in the frame
-- where it completes.
local ftdi_tx, ftdi_rx
if pcall(function() ftdi_tx = Field.new("ftdi-ft.if_a_tx_payload"); ftdi_rx = Field.new("ftdi-ft.if_a_rx_payload") end) then
  local vantro_ftdi = Proto("vantro_ftdi", "Vantro hub link under an FTDI bridge")
  local streams, done_at = {}, {}

  local function take(dir, frame)
    local s = streams[dir]
    while #s >= 4 do
      if dir == 1 and not (bit.band(s:byte(1), 0x0F) == 1 and s:byte(2) <= 1) then
        s = s:sub(2)  -- cannot start a reply
      else
        local need = 4 + s:byte(3) + 256 * s:byte(4)
        if #s < need then break end
        done_at[frame] = done_at[frame] or {}
        table.insert(done_at[frame], { bytes = s:sub(1, need), to_host = dir == 1 })
        s = s:sub(need + 1)
      end
    end
    streams[dir] = s
  end

  function vantro_ftdi.dissector(tvb, pinfo, tree)
    if not pinfo.visited then
      for dir, field in pairs({ [0] = ftdi_tx, [1] = ftdi_rx }) do
        for _, fi in ipairs({ field() }) do
          streams[dir] = (streams[dir] or "") .. fi.range:bytes():raw()
          take(dir, pinfo.number)
        end
      end
    end
    for _, pkt in ipairs(done_at[pinfo.number] or {}) do
      local ptvb = ByteArray.new(pkt.bytes, true):tvb("Vantro packet")
      pinfo.cols.protocol = "VANTRO"
      dissect_packet(ptvb, pinfo, tree, pkt.to_host, "ftdi")
    end
  end

  function vantro_ftdi.init()
    streams, done_at = { [0] = "", [1] = "" }, {}
  end

  register_postdissector(vantro_ftdi, true)
end

function vantro.init()
  waiting, answers, answered = {}, {}, {}
end

DissectorTable.get("wtap_encap"):add(wtap.USER0, vantro)
