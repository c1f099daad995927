# Tarvo's HACL COM worker: one JSON request per line on standard input, one
# JSON reply per line on standard output, against a PCOMM session.
$ErrorActionPreference = 'Stop'
$session = $null
$ps = $null
$oia = $null
try { [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false } catch { }

function Send-Reply($obj) {
  $line = ConvertTo-Json -InputObject $obj -Compress -Depth 6
  [Console]::Out.WriteLine($line)
  [Console]::Out.Flush()
}

function Read-Fields($space) {
  $fields = New-Object System.Collections.ArrayList
  try {
    $list = $space.autECLFieldList
    $list.Refresh()
    for ($i = 1; $i -le $list.Count; $i++) {
      $f = $list.Item($i)
      if ($null -ne $f -and -not $f.Protected) {
        [void]$fields.Add(@{ row = [int]$f.StartRow; col = [int]$f.StartCol; len = [int]$f.Length; text = [string]$f.GetText() })
      }
    }
  } catch { }
  return ,$fields.ToArray()
}

while ($true) {
  $line = [Console]::In.ReadLine()
  if ($null -eq $line) { break }
  $line = $line.Trim()
  if ($line.Length -eq 0) { continue }
  try {
    $req = ConvertFrom-Json -InputObject $line
    $op = [string]$req.op
    if ($op -eq 'connect') {
      $letter = [string]$req.session
      $s = New-Object -ComObject 'PCOMM.autECLSession'
      $s.SetConnectionByName($letter)
      if (-not $s.Ready) { throw ('Session ' + $letter + ' is not started or ready in IBM PCOMM') }
      $session = $s
      $ps = $s.autECLPS
      $oia = $s.autECLOIA
      Send-Reply @{ ok = $true }
    } elseif ($op -eq 'read') {
      $raw = [string]$ps.GetText(1, 1, 1920)
      $row = [int]$ps.CursorPosRow
      $col = [int]$ps.CursorPosCol
      $fields = Read-Fields $ps
      Send-Reply @{ ok = $true; raw = $raw; row = $row; col = $col; fields = $fields }
    } elseif ($op -eq 'setcursor') {
      $ps.SetCursorPos([int]$req.row, [int]$req.col)
      Send-Reply @{ ok = $true }
    } elseif ($op -eq 'sendkeys') {
      $ps.SendKeys([string]$req.keys)
      Send-Reply @{ ok = $true }
    } elseif ($op -eq 'waitready') {
      $wait = [int]$req.timeoutMs
      if ($wait -le 0) { $wait = 5000 }
      $ready = [bool]$oia.WaitForInputReady($wait)
      Send-Reply @{ ok = $true; ready = $ready }
    } elseif ($op -eq 'quit') {
      Send-Reply @{ ok = $true }
    } else {
      Send-Reply @{ ok = $false; err = 'unknown op' }
    }
  } catch {
    Send-Reply @{ ok = $false; err = [string]$_.Exception.Message }
  }
}
