<?php
// PHP's SoapClient drives the service from its WSDL as installed.
// usage: php php_client.php <wsdl> <port> <password> <update origin> <SOAP version 1|2>
// The calls and the lines printed are those of test_wsdl_clients.py.
[, $wsdl, $port, $pwd, $origin, $version] = $argv;
$client = new SoapClient($wsdl, [
  'location' => "http://127.0.0.1:$port/", 'soap_version' => $version === '2' ? SOAP_1_2 : SOAP_1_1,
  'cache_wsdl' => WSDL_CACHE_NONE, 'trace' => true, 'connection_timeout' => 20]);
function out($op, $fields) {
  echo json_encode(['op' => $op] + $fields, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE), "\n";
}
function connect($client, $password) {
  try {
    out('TestConnect', ['result' => $client->TestConnect(['password' => $password])->result]);
  } catch (SoapFault $fault) {
    out('TestConnect', ['fault' => $fault->getMessage()]);
  }
}

connect($client, $pwd);
$r = $client->startStream(['pwd' => $pwd, 'pStreamInfo' => [
  'strMovieURL' => "http://media/\u{e9}t\u{e9}", 'ulPortRange' => 0x17701388,
  'propList' => ['item' => [['szPropName' => 'channeid', 'szPropValue' => '7']]]]]);
out('startStream', ['result' => $r->result, 'nStreamID' => $r->nStreamID, 'nVodFileBitrate' => $r->nVodFileBitrate,
                    'ulChannelID' => $r->ulChannelID, 'bLiveStream' => $r->bLiveStream]);
$sid = $r->nStreamID;
fgets(STDIN);
foreach ([[$pwd, $sid], [$pwd, $sid + 1000], [$pwd . 'x', $sid]] as [$password, $stream]) {
  $r = $client->getStreamURL(['pwd' => $password, 'nStreamID' => $stream]);
  out('getStreamURL', ['result' => $r->result, 'szStreamUrl' => $r->szStreamUrl ?? null]);
}
$r = $client->getStreamState(['pwd' => $pwd, 'nStreamID' => $sid]);
out('getStreamState', ['result' => $r->result,
                       'ssl' => array_map(fn($i) => [$i->ulStateID, $i->szStateDesc], $r->ssl)]);
$r = $client->getStreamNetInfo(['pwd' => $pwd, 'nStreamID' => $sid]);
out('getStreamNetInfo', ['result' => $r->result, 'ulConnectNums' => $r->ulConnectNums,
                         'ulTotalDown' => $r->ulTotalDown, 'dbVodDownPercent' => $r->dbVodDownPercent]);
$simple = fn($op, $args) => out($op, ['result' => $client->$op(['pwd' => $pwd] + $args)->result]);
$simple('notifyStreamPlay', ['nStreamID' => $sid, 'nPlayState' => 2]);
$simple('setProperties', ['nStreamID' => $sid,
                          'propertylist' => ['item' => [['szPropName' => 'maxuls', 'szPropValue' => '3']]]]);
$simple('startVodService', []);
$simple('stopVodService', []);
$simple('checkFileVersion', ['szUpdateURL' => $origin . 'setup']);
$simple('downloadCodecs', ['pInfo' => ['nStreamID' => $sid, 'szUpdateURL' => $origin . 'codecs']]);
$r = $client->stopStream(['pwd' => $pwd, 'nStreamID' => $sid]);
out('stopStream', ['result' => $r->result, 'bStop' => $r->bStop]);
connect($client, $pwd . 'x');
preg_match('/xmlns:env="([^"]+)"|xmlns:SOAP-ENV="([^"]+)"/', $client->__getLastRequest(), $m);
out('sent', ['envelope' => end($m)]);
